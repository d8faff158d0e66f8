#version 440
// The remote picture: its colours as they are, always opaque, since hosts
// leave the fourth byte undefined; the item's opacity applies (premultiplied,
// as the scene graph blends; one while the picture is opaque).
//
// The opaque picture multiplies by its opacity too. A plain copy of the
// texels is a shader Mesa's software rasterizer (22.3) draws by a fast path
// of its own in a window without a depth buffer, and that path drew scaled
// pictures wrong and left stale pixels at its tile corners after partial
// uploads; with the multiply it takes a path that draws them right (the
// read-back tests check both).

layout(location = 0) in vec2 texcoord;

layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};

layout(binding = 1) uniform sampler2D picture;

void main() {
    fragColor = vec4(texture(picture, texcoord).rgb, 1.0) * qt_Opacity;
}
