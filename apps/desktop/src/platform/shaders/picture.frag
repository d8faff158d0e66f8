#version 440
// The remote picture: its colours as they are, always opaque, since hosts
// leave the fourth byte undefined. With TRANSLUCENT the item's opacity
// applies (premultiplied, as the scene graph blends).

layout(location = 0) in vec2 texcoord;

layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};

layout(binding = 1) uniform sampler2D picture;

void main() {
#if TRANSLUCENT
    fragColor = vec4(texture(picture, texcoord).rgb, 1.0) * qt_Opacity;
#else
    fragColor = vec4(texture(picture, texcoord).rgb, 1.0);
#endif
}
