#version 440
// The regions of an AVC update, two triangles each (written for every GLSL
// the OpenGL QRhi may pick, 1.20 included: no vertex index, no instancing).

layout(location = 0) in vec2 position;  // clip space
layout(location = 1) in float mode;     // 0: main regions (4:2:0), 1: auxiliary regions (4:4:4)

layout(location = 0) out float region_mode;

void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    region_mode = mode;
}
