/*
 * Bridges FFmpeg's C interface to the decoders: its log lines go to our logger, its decoded frames
 * become pictures without a copy of the pixels, and compressed bytes are copied into padded
 * buffers. An unsupported pixel format, an oversized input or a failed FFmpeg allocation comes
 * back as null or false, which the caller turns into its own error.
 */
#include "ffmpeg.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include <array>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "logging/log.hpp"

namespace media_linux {
namespace ffmpeg {

namespace {

constexpr const char* kTarget = "media_linux::ffmpeg";

void forward(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's levels grow with verbosity, so a smaller number is more severe. Errors and worse
    // become Warn, warnings Debug, info and verbose Trace; the rest is dropped.
    if (level > AV_LOG_VERBOSE) return;
    const logging::Level ours = level <= AV_LOG_ERROR     ? logging::Level::Warn
                                : level <= AV_LOG_WARNING ? logging::Level::Debug
                                                          : logging::Level::Trace;
    // Asked before formatting, so a disabled level costs no string work.
    if (!logging::enabled(ours, kTarget)) return;
    char line[1024];
    // Set afresh for each call, so every message gets FFmpeg's context prefix. Text that does not
    // fit in `line` is cut.
    int prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    logging::log(ours, kTarget, text);
}

Chroma chroma_of(int format) {
    // Relies on `picture_of` having refused other formats: whatever is not 4:4:4 here is 4:2:0.
    return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P ? Chroma::Yuv444
                                                                         : Chroma::Yuv420;
}

bool full_range_of(const AVFrame& f) {
    // The YUVJ formats imply full range by themselves, so either sign is enough. An unspecified
    // range counts as limited.
    return f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P ||
           f.format == AV_PIX_FMT_YUVJ444P;
}

}  // namespace

void route_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forward); });
}

std::unique_ptr<YuvPicture> picture_of(AVFrame& decoded) {
    switch (decoded.format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            break;
        default:
            return nullptr;
    }
    // The checks come before the move, so on a null return the caller's frame still holds its
    // reference.
    if (decoded.width <= 0 || decoded.height <= 0) return nullptr;
    AvFrame frame(av_frame_alloc());
    if (!frame) return nullptr;
    // Leaves `decoded` blank, so the caller can unref it or receive into it again.
    av_frame_move_ref(frame.get(), &decoded);
    const AVFrame& f = *frame;
    const std::array<std::uint8_t*, 3> data{f.data[0], f.data[1], f.data[2]};
    const std::array<std::size_t, 3> strides{static_cast<std::size_t>(f.linesize[0]),
                                             static_cast<std::size_t>(f.linesize[1]),
                                             static_cast<std::size_t>(f.linesize[2])};
    const auto width = static_cast<std::uint32_t>(f.width);
    const auto height = static_cast<std::uint32_t>(f.height);
    const Chroma chroma = chroma_of(f.format);
    const bool full_range = full_range_of(f);
    // The picture keeps the frame's reference; FFmpeg frees it with the picture.
    YuvPicture::Memory memory(frame.release(), [](void* held) noexcept {
        auto* released = static_cast<AVFrame*>(held);
        av_frame_free(&released);
    });
    return std::make_unique<YuvPicture>(std::move(memory), width, height, chroma, full_range, data,
                                        strides);
}

Packet packet_of(std::span<const std::uint8_t> bytes) {
    Packet packet(av_packet_alloc());
    if (!packet ||
        bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return nullptr;
    // av_new_packet takes an int and adds the padding to it, which is why the limit above leaves
    // room for both.
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    return packet;
}

bool set_extradata(AVCodecContext& context, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    auto* data =
        static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return false;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    // The old extradata goes only after the copy is complete, so a failed allocation leaves the
    // context as it was. The context then owns the new block, which must come from FFmpeg's
    // allocator because FFmpeg frees it.
    av_freep(&context.extradata);
    context.extradata = data;
    context.extradata_size = static_cast<int>(bytes.size());
    return true;
}

}  // namespace ffmpeg

}  // namespace media_linux
