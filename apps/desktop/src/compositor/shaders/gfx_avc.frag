#version 440
// The decoded H.264 pictures of an AVC surface to its pixels (BT.709, full
// range). The main picture is 4:2:0; in the auxiliary regions the chroma
// comes from full-resolution Cb and Cr planes that the compositor rebuilt
// from the main and auxiliary pictures. Floating-point only, so that it
// also runs as GLSL 1.20.
//
// Built twice: FULL_CHROMA=0 for the 4:2:0 regions, 1 for the 4:4:4 ones.
// The main chroma planes are read through a bilinear sampler (the 4:2:0
// upsampling); every other read is at a texel's centre, through a nearest
// one. OpenGL keeps sampler state in the texture, so a texture is only ever
// bound with one of them.

layout(location = 0) in float region_mode;
layout(location = 0) out vec4 colour;

layout(std140, binding = 0) uniform Sizes {
    vec2 luma;    // the main luma plane and the full chroma ones, in texels
    vec2 chroma;  // the main chroma planes
} sizes;

layout(binding = 1) uniform sampler2D main_y;
layout(binding = 2) uniform sampler2D main_u;
layout(binding = 3) uniform sampler2D main_v;
layout(binding = 4) uniform sampler2D full_u;
layout(binding = 5) uniform sampler2D full_v;

float at(sampler2D plane, vec2 size, vec2 p) {
    return texture(plane, (min(p, size - 1.0) + 0.5) / size).r;
}

void main() {
    // Row 0 of every texture is the top of the picture.
    vec2 p = floor(gl_FragCoord.xy);
    float y = at(main_y, sizes.luma, p);
#if FULL_CHROMA == 0
    vec2 uv = (p + 0.5) / (2.0 * sizes.chroma);
    vec2 c = vec2(texture(main_u, uv).r, texture(main_v, uv).r);
#else
    vec2 c = vec2(at(full_u, sizes.luma, p), at(full_v, sizes.luma, p));
#endif
    c -= vec2(0.5);
    vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
