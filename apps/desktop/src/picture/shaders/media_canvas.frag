#version 440
// The media canvas as it is: the bands that stayed as they were, and black
// where no band is.

layout(location = 0) in vec2 texcoord;
layout(location = 0) out vec4 colour;

layout(binding = 0) uniform sampler2D canvas;

void main() {
    colour = texture(canvas, texcoord);
}
