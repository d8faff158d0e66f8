#version 440
// Y'CbCr of one decoded tile to RGB (BT.709). Compiled once per tile format:
// PACKED (one AYUV plane stored as V, U, Y, A), FULL_RANGE, DISPLAY_P3.

layout(location = 0) in vec2 texcoord;
layout(location = 0) out vec4 colour;

layout(binding = 0) uniform sampler2D plane0;  // Y', or the packed plane
layout(binding = 1) uniform sampler2D plane1;  // Cb
layout(binding = 2) uniform sampler2D plane2;  // Cr

float srgb_decode(float c) {
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

float srgb_encode(float c) {
    return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}

void main() {
#if PACKED
    vec4 p = texture(plane0, texcoord);
    float y = p.b;
    vec2 c = vec2(p.g, p.r);
#else
    float y = texture(plane0, texcoord).r;
    vec2 c = vec2(texture(plane1, texcoord).r, texture(plane2, texcoord).r);
#endif
#if FULL_RANGE
    c -= vec2(0.5);
#else
    y = (y * 255.0 - 16.0) / 219.0;
    c = (c * 255.0 - vec2(128.0)) / 224.0;
#endif
    vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x);
#if DISPLAY_P3
    rgb = clamp(rgb, 0.0, 1.0);
    vec3 linear = vec3(srgb_decode(rgb.r), srgb_decode(rgb.g), srgb_decode(rgb.b));
    mat3 p3_to_srgb = mat3(vec3(1.2249401, -0.0420569, -0.0196376),
                           vec3(-0.2249404, 1.0420571, -0.0786361),
                           vec3(0.0, 0.0, 1.0982735));
    linear = clamp(p3_to_srgb * linear, 0.0, 1.0);
    rgb = vec3(srgb_encode(linear.r), srgb_encode(linear.g), srgb_encode(linear.b));
#endif
    colour = vec4(rgb, 1.0);
}
