#version 440
// The remote picture's quad: item coordinates through the scene graph's
// matrix, with the texture coordinates it samples.

layout(location = 0) in vec4 qt_VertexPosition;
layout(location = 1) in vec2 qt_VertexTexCoord;

layout(location = 0) out vec2 texcoord;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
};

out gl_PerVertex { vec4 gl_Position; };

void main() {
    texcoord = qt_VertexTexCoord;
    gl_Position = qt_Matrix * qt_VertexPosition;
}
