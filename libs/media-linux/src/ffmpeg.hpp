#pragma once
// The FFmpeg side of the decoders: owning handles, the pictures of decoded
// frames and the routing of FFmpeg's log into ours. Only the decoders'
// sources include FFmpeg.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <memory>
#include <span>

#include "media_linux/yuv_picture.hpp"

namespace media_linux {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using AvFrame = std::unique_ptr<AVFrame, FrameFree>;

namespace ffmpeg {

// Sends FFmpeg's messages to our log (once per process).
void route_log();

// Takes the decoded frame's reference into a picture; none for a pixel
// format other than 8-bit planar 4:2:0 or 4:4:4.
std::unique_ptr<YuvPicture> picture_of(AVFrame& decoded);

// A packet with a copy of the bytes (and FFmpeg's zeroed padding); none when
// it cannot be allocated.
Packet packet_of(std::span<const std::uint8_t> bytes);

// Extradata for a decoder: a copy of the bytes with FFmpeg's padding.
bool set_extradata(AVCodecContext& context, std::span<const std::uint8_t> bytes);

}  // namespace ffmpeg
}  // namespace media_linux
