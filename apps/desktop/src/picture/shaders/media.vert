#version 440
// One piece of the media canvas: the four corners of a tile's band (or of
// rows shown from the canvas), in canvas space, with the coordinates they
// sample; `place` puts canvas space where the target shows it.

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 plane_position;

layout(location = 0) out vec2 texcoord;

layout(std140, binding = 3) uniform Place {
    mat4 place;
};

void main() {
    gl_Position = place * vec4(position, 0.0, 1.0);
    texcoord = plane_position;
}
