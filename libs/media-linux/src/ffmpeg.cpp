#include "ffmpeg.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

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
    if (level > AV_LOG_VERBOSE) return;
    const logging::Level ours = level <= AV_LOG_ERROR     ? logging::Level::Warn
                                : level <= AV_LOG_WARNING ? logging::Level::Debug
                                                          : logging::Level::Trace;
    if (!logging::enabled(ours, kTarget)) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    logging::log(ours, kTarget, text);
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
    if (decoded.width <= 0 || decoded.height <= 0) return nullptr;
    auto frame = std::make_unique<YuvPicture::Frame>();
    frame->frame.reset(av_frame_alloc());
    if (!frame->frame) return nullptr;
    av_frame_move_ref(frame->frame.get(), &decoded);
    return std::make_unique<YuvPicture>(std::move(frame));
}

Packet packet_of(std::span<const std::uint8_t> bytes) {
    Packet packet(av_packet_alloc());
    if (!packet ||
        bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return nullptr;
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
    av_freep(&context.extradata);
    context.extradata = data;
    context.extradata_size = static_cast<int>(bytes.size());
    return true;
}

}  // namespace ffmpeg

// ---------------------------------------------------------------- picture

namespace {

Chroma chroma_of(int format) {
    return format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P ? Chroma::Yuv444
                                                                         : Chroma::Yuv420;
}

bool full_range_of(const AVFrame& f) {
    return f.color_range == AVCOL_RANGE_JPEG || f.format == AV_PIX_FMT_YUVJ420P ||
           f.format == AV_PIX_FMT_YUVJ444P;
}

}  // namespace

YuvPicture::YuvPicture(std::unique_ptr<Frame> frame) : frame_(std::move(frame)) {
    const AVFrame& f = *frame_->frame;
    width_ = static_cast<std::uint32_t>(f.width);
    height_ = static_cast<std::uint32_t>(f.height);
    chroma_ = chroma_of(f.format);
    full_range_ = full_range_of(f);
}

YuvPicture::~YuvPicture() = default;

std::unique_ptr<YuvPicture> YuvPicture::allocate(std::uint32_t width, std::uint32_t height,
                                                 Chroma chroma, bool full_range) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
    auto frame = std::make_unique<Frame>();
    frame->frame.reset(av_frame_alloc());
    if (!frame->frame) return nullptr;
    AVFrame& f = *frame->frame;
    f.width = static_cast<int>(width);
    f.height = static_cast<int>(height);
    f.format = chroma == Chroma::Yuv444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    f.color_range = full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(&f, 0) < 0) return nullptr;
    auto picture = std::make_unique<YuvPicture>(std::move(frame));
    for (std::size_t i = 0; i < 3; ++i) {
        const Plane p = picture->plane(i);
        std::memset(picture->mutable_data(i), 0, p.stride * p.height);
    }
    return picture;
}

Plane YuvPicture::plane(std::size_t index) const noexcept {
    if (index > 2) return {};
    const AVFrame& f = *frame_->frame;
    const bool sub = index > 0 && chroma_ == Chroma::Yuv420;
    const std::uint32_t w = sub ? (width_ + 1) / 2 : width_;
    const std::uint32_t h = sub ? (height_ + 1) / 2 : height_;
    return {f.data[index], static_cast<std::size_t>(f.linesize[index]), w, h};
}

std::uint8_t* YuvPicture::mutable_data(std::size_t index) noexcept {
    if (index > 2) return nullptr;
    return frame_->frame->data[index];
}

}  // namespace media_linux
