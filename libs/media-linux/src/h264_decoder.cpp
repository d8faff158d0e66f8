/*
 * Turns the bytes of one access unit into one picture with FFmpeg. `decode` splits them into NAL
 * units, keeps the last SPS, the last PPS and the slices, opens a decoder through `build` when the
 * parameter sets are new, and sends the slices alone as a single packet. The FFmpeg context is the
 * session: without one, a call fails unless its unit brings both sets. Nothing here locks, so
 * calls on one decoder must not overlap.
 */
#include "media_linux/h264_decoder.hpp"

#include <algorithm>
#include <vector>

#include "ffmpeg.hpp"
#include "logging/log.hpp"
#include "media_linux/annexb.hpp"

namespace media_linux {

namespace {

constexpr const char* kTarget = "media_linux::avc_decode";
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

using apple_media::MediaError;
using Bytes = std::vector<std::uint8_t>;
using Nal = std::span<const std::uint8_t>;

void append_unit(Bytes& out, Nal nal) {
    // `split_annex_b` strips the start codes, so each unit gets one again, in the four-byte form
    // whichever length it came with.
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal.begin(), nal.end());
}

bool same(const Bytes& stored, Nal nal) {
    // The four-iterator form compares lengths too, so a set that merely begins like the stored one
    // counts as different.
    return std::equal(stored.begin(), stored.end(), nal.begin(), nal.end());
}

}  // namespace

// `sps` and `pps` are the sets `context` was opened with, and mean something only while it exists.
// `joined` is a member so that its capacity carries over from one frame to the next.
struct H264Decoder::Impl {
    Bytes sps;
    Bytes pps;
    CodecContext context;
    AvFrame frame{av_frame_alloc()};
    Bytes joined;

    // Opens a decoder over the two parameter sets. A set the decoder cannot
    // read fails the open: they are parsed strictly here, while the frames
    // themselves are decoded with FFmpeg's usual concealment.
    runtime::Result<void, MediaError> build(Nal new_sps, Nal new_pps) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) {
            logging::warn(kTarget, "this FFmpeg has no h264 decoder");
            return runtime::Err{MediaError::decoder("h264 decompression session rejected")};
        }
        CodecContext c(avcodec_alloc_context3(codec));
        Bytes extradata;
        append_unit(extradata, new_sps);
        append_unit(extradata, new_pps);
        if (!c || !ffmpeg::set_extradata(*c, extradata))
            return runtime::Err{MediaError::decoder("h264 decompression session rejected")};
        // Synchronous: one picture out for each access unit in, no frame threads.
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_count = 1;
        const int usual = c->err_recognition;
        c->err_recognition |= AV_EF_EXPLODE;
        const int status = avcodec_open2(c.get(), codec, nullptr);
        if (status < 0) {
            // Only this status blames the stream's parameter sets; other failures to open are
            // reported as a rejected session.
            if (status == AVERROR_INVALIDDATA) {
                logging::warn(kTarget, "the h264 parameter sets were rejected",
                              logging::field("status", status),
                              logging::field("sps_bytes", new_sps.size()),
                              logging::field("pps_bytes", new_pps.size()));
                return runtime::Err{MediaError::decoder("h264 format description rejected")};
            }
            logging::warn(kTarget, "the h264 decoder did not open",
                          logging::field("status", status));
            return runtime::Err{MediaError::decoder("h264 decompression session rejected")};
        }
        // Put back before the first frame: left strict, the decoder would fail on damaged slices
        // instead of concealing them.
        c->err_recognition = usual;
        // Stored only once the open has succeeded, so the context and the two sets always match.
        context = std::move(c);
        sps.assign(new_sps.begin(), new_sps.end());
        pps.assign(new_pps.begin(), new_pps.end());
        return {};
    }
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
    ffmpeg::route_log();
}

H264Decoder::~H264Decoder() = default;

void H264Decoder::invalidate() {
    // The stored sets stay, but `decode` compares them only while a context exists, so the next
    // pair rebuilds even if it is identical.
    impl_->context.reset();
}

bool H264Decoder::has_session() const noexcept {
    return impl_->context != nullptr;
}

runtime::Result<std::unique_ptr<YuvPicture>, MediaError> H264Decoder::decode(
    std::span<const std::uint8_t> bytes) {
    Impl& d = *impl_;
    std::optional<Nal> sps;
    std::optional<Nal> pps;
    std::vector<Nal> slices;
    for (const Nal nal : split_annex_b(bytes)) {
        // The splitter gives no empty units, so the first byte is there. Its low five bits are the
        // type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5 (a slice of an IDR picture).
        // Types outside 1 to 5, 7 and 8, such as SEI (6), are left out.
        const unsigned type = nal[0] & 0x1F;
        if (type == 7)
            sps = nal;
        else if (type == 8)
            pps = nal;
        else if (type >= 1 && type <= 5)
            slices.push_back(nal);
    }
    // A repeated identical pair keeps the session, and with it the reference pictures later frames
    // need. For a changed pair the old session closes first, so a failed build leaves none.
    if (sps && pps && (!d.context || !same(d.sps, *sps) || !same(d.pps, *pps))) {
        invalidate();
        VC_TRY(d.build(*sps, *pps));
    } else if (!d.context) {
        return runtime::Err{MediaError::decoder("h264 frame before its parameter sets")};
    }
    // Checked after the rebuild: a unit with parameter sets alone returns this error, yet its
    // session stays open for the next call.
    if (slices.empty()) return runtime::Err{MediaError::malformed("h264 frame without slices")};

    std::size_t total = 0;
    for (const Nal s : slices) {
        // Tested by subtraction, since the sum itself could wrap. A slice of 100 bytes adds 104.
        if (total > SIZE_MAX - s.size() - sizeof kStartCode)
            return runtime::Err{MediaError::overflow("h264 frame length")};
        total += s.size() + sizeof kStartCode;
    }
    d.joined.clear();
    d.joined.reserve(total);
    for (const Nal s : slices) append_unit(d.joined, s);
    Packet packet = ffmpeg::packet_of(d.joined);
    if (!packet) return runtime::Err{MediaError::overflow("h264 frame length")};

    const int sent = avcodec_send_packet(d.context.get(), packet.get());
    if (sent < 0) {
        logging::warn(kTarget, "the h264 frame was rejected", logging::field("status", sent),
                      logging::field("bytes", d.joined.size()));
        return runtime::Err{MediaError::decoder("h264 decode rejected")};
    }
    // One picture is expected; should the decoder give more, the newest wins.
    std::unique_ptr<YuvPicture> picture;
    for (;;) {
        const int got = avcodec_receive_frame(d.context.get(), d.frame.get());
        // Any negative status ends the loop, EAGAIN included; whether a picture arrived decides
        // the result.
        if (got < 0) break;
        picture = ffmpeg::picture_of(*d.frame);
        // After a success the frame is already blank; after a refusal this releases its buffers
        // before the early return.
        av_frame_unref(d.frame.get());
        if (!picture) {
            logging::warn(kTarget, "the h264 picture has a pixel format the display cannot take");
            return runtime::Err{MediaError::decoder("h264 picture format unsupported")};
        }
    }
    if (!picture) return runtime::Err{MediaError::decoder("h264 decode produced no picture")};
    return picture;
}

}  // namespace media_linux
