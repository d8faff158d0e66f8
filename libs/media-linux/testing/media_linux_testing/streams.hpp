#pragma once
// Streams made with FFmpeg's encoders, and FFmpeg's own decode of them, as
// the reference the decoders are held to.

#include <cstdint>
#include <string>
#include <vector>

#include "media_linux/yuv_picture.hpp"

namespace media_linux::testing {

using Bytes = std::vector<std::uint8_t>;

struct StreamSpec {
    std::string encoder;  // "libx264" or "libx265"
    int width = 64;
    int height = 64;
    Chroma chroma = Chroma::Yuv420;
    bool full_range = false;
    int frames = 8;
    int keyint = 4;
    int seed = 0;  // varies the pictures between streams
};

// One Annex B access unit per frame, in decoding order (no B-frames); empty
// when the encoder is missing or refuses the format.
std::vector<Bytes> encode(const StreamSpec& spec);

// A picture with tightly packed planes, comparable with ==.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Chroma chroma = Chroma::Yuv420;
    bool full_range = false;
    Bytes planes[3];
    bool operator==(const Pixels&) const = default;
};

Pixels pixels_of(const YuvPicture& picture);

// FFmpeg's decode of the access units with its default settings; "hevc" or
// "h264".
std::vector<Pixels> reference_decode(const std::string& decoder, const std::vector<Bytes>& units);

// The NAL units of an Annex B access unit of the given type (H.264: the low
// five bits of the first byte; HEVC: bits 1 to 6).
std::vector<Bytes> units_of_type(const Bytes& access_unit, bool hevc, unsigned type);

}  // namespace media_linux::testing
