#version 440
// The decoded H.264 pictures of an AVC surface to its pixels (BT.709, full
// range). The main picture is 4:2:0; in the auxiliary regions the auxiliary
// picture supplies the chroma that 4:2:0 leaves out: in every band of 16 of
// its luma rows, rows 0 to 7 hold the Cb and rows 8 to 15 the Cr samples of
// the odd picture rows of that band, and its chroma planes hold the odd
// columns of the even rows. Floating-point only, so that it also runs as
// GLSL 1.20.
//
// Built twice: AUXILIARY=0 for the 4:2:0 regions, AUXILIARY=1 for the 4:4:4
// ones. One shader with a branch per region kind costs every pixel both
// sides on a software rasteriser, which runs the lanes of a branch in step.
// The main chroma planes are read through a bilinear sampler (the 4:2:0
// upsampling); every other read is at a texel's centre, through a nearest
// one. OpenGL keeps sampler state in the texture, so a texture is only
// ever bound with one of them.

layout(location = 0) in float region_mode;
layout(location = 0) out vec4 colour;

layout(std140, binding = 0) uniform Sizes {
    vec2 luma;        // the main luma plane, in texels
    vec2 chroma;      // the main chroma planes
    vec2 aux_luma;
    vec2 aux_chroma;
} sizes;

layout(binding = 1) uniform sampler2D main_y;
layout(binding = 2) uniform sampler2D main_u;
layout(binding = 3) uniform sampler2D main_v;
layout(binding = 4) uniform sampler2D aux_y;
layout(binding = 5) uniform sampler2D aux_u;
layout(binding = 6) uniform sampler2D aux_v;

float at(sampler2D plane, vec2 size, vec2 p) {
    return texture(plane, (min(p, size - 1.0) + 0.5) / size).r;
}

// The auxiliary luma values that hold the Cb and Cr of picture row r.
vec2 aux_pair(float x, float r) {
    float band = floor(r / 16.0);
    float i = floor(mod(r, 16.0) / 2.0);
    return vec2(at(aux_y, sizes.aux_luma, vec2(x, band * 16.0 + i)),
                at(aux_y, sizes.aux_luma, vec2(x, band * 16.0 + 8.0 + i)));
}

void main() {
    // Row 0 of every texture is the top of the picture.
    vec2 p = floor(gl_FragCoord.xy);
    float y = at(main_y, sizes.luma, p);
    vec2 c;
#if AUXILIARY == 0
    vec2 uv = (p + 0.5) / (2.0 * sizes.chroma);
    c = vec2(texture(main_u, uv).r, texture(main_v, uv).r);
#else
    {
        vec2 half_p = floor(p / 2.0);
        vec2 odd = p - 2.0 * half_p;
        if (odd.y > 0.5) {
            c = aux_pair(p.x, p.y);
        } else if (odd.x > 0.5) {
            c = vec2(at(aux_u, sizes.aux_chroma, half_p), at(aux_v, sizes.aux_chroma, half_p));
        } else {
            vec2 average = vec2(at(main_u, sizes.chroma, half_p), at(main_v, sizes.chroma, half_p));
            vec2 right = vec2(at(aux_u, sizes.aux_chroma, half_p), at(aux_v, sizes.aux_chroma, half_p));
            vec2 below = aux_pair(p.x, p.y + 1.0);
            vec2 below_right = aux_pair(p.x + 1.0, p.y + 1.0);
            vec2 reversed = clamp(4.0 * average - right - below - below_right, 0.0, 1.0);
            // Samples are whole 255ths: "closer than 30" is "closer than 29.5".
            vec2 keep = vec2(lessThan(abs(reversed - average), vec2(29.5 / 255.0)));
            c = mix(reversed, average, keep);
        }
    }
#endif
    c -= vec2(0.5);
    vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
