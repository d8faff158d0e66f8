#version 440
// One tile's band of the media canvas: the four corners of its strip, in
// clip space, with the plane coordinates they sample.

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 plane_position;

layout(location = 0) out vec2 texcoord;

void main() {
    gl_Position = vec4(position, 0.0, 1.0);
    texcoord = plane_position;
}
