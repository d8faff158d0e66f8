/*
 * Produces small synthetic video streams and the pictures they decode to, so a decoder's output
 * can be compared byte for byte. `encode` paints frames with a fixed formula and runs them through
 * an FFmpeg encoder, giving one byte vector per packet. `reference_decode` feeds such vectors to
 * an FFmpeg decoder, and `pixels_of` brings a `YuvPicture` into the same stride-free form. No
 * state outlives a call, so equal specs paint equal pictures.
 */
#include "media_linux_testing/streams.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstring>

#include "media_linux/annexb.hpp"

namespace media_linux::testing {

namespace {

// A moving picture with detail in every plane, so that P-frames have work.
void paint(AVFrame& f, int index, int seed, bool sub) {
    for (int p = 0; p < 3; ++p) {
        // Halved chroma sizes round up, so a 65-pixel-wide 4:2:0 picture has chroma rows of 33
        // samples and the last column keeps its colour.
        const int w = p && sub ? (f.width + 1) / 2 : f.width;
        const int h = p && sub ? (f.height + 1) / 2 : f.height;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = f.data[p] + static_cast<std::ptrdiff_t>(y) * f.linesize[p];
            for (int x = 0; x < w; ++x) {
                const int wave = ((x + index * 3 + seed) * (p + 2) + y * (3 - p)) & 0xFF;
                const int check = (((x >> 3) + (y >> 3) + index + p) & 1) * 40;
                // The unsigned factor makes the product wrap modulo 2^32, and the shift keeps its
                // top four bits: noise from 0 to 15.
                const int noise =
                    ((x * 7919 + y * 104729 + index * 31 + seed * 17 + p) * 2654435761u) >> 28;
                // The largest sum is 16 + 159 + 20 + 15 = 210, so the cast never wraps and samples
                // stay inside limited range as well.
                row[x] = static_cast<std::uint8_t>(16 + (wave * 160 / 256) + check / 2 +
                                                   static_cast<int>(noise));
            }
        }
    }
}

// Stops at the first nonzero status, be it "needs more input", end of stream or an error, so
// callers can't tell these apart.
void take_packets(AVCodecContext* c, AVPacket* pkt, std::vector<Bytes>& out) {
    while (avcodec_receive_packet(c, pkt) == 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
}

}  // namespace

std::vector<Bytes> encode(const StreamSpec& spec) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_encoder_by_name(spec.encoder.c_str());
    if (!codec) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    const bool sub = spec.chroma == Chroma::Yuv420;
    c->width = spec.width;
    c->height = spec.height;
    c->time_base = {1, 60};
    c->framerate = {60, 1};
    c->pix_fmt = sub ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    c->color_range = spec.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    c->gop_size = spec.keyint;
    // Without B-frames, packets leave in the order the frames went in, so index i of the result
    // belongs to painted frame i.
    c->max_b_frames = 0;
    c->thread_count = 1;
    // Private options have to be set before `avcodec_open2`, which reads them when it starts the
    // encoder.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (spec.encoder == "libx265")
        av_opt_set(c->priv_data, "x265-params",
                   "log-level=error:bframes=0:repeat-headers=1:frame-threads=1:pools=none", 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0) {
        f->width = spec.width;
        f->height = spec.height;
        f->format = c->pix_fmt;
        f->color_range = c->color_range;
        for (int i = 0; i < spec.frames; ++i) {
            // A fresh buffer per frame matters: the encoder may still hold a reference to the last
            // one, and painting over that would change its input.
            if (av_frame_get_buffer(f, 0) < 0) break;
            paint(*f, i, spec.seed, sub);
            f->pts = i;
            if (avcodec_send_frame(c, f) < 0) break;
            av_frame_unref(f);
            // `av_frame_unref` has reset these fields, and the next `av_frame_get_buffer` needs
            // size and format to allocate.
            f->width = spec.width;
            f->height = spec.height;
            f->format = c->pix_fmt;
            f->color_range = c->color_range;
            take_packets(c, pkt, out);
        }
        // A null frame starts the flush; packets still held inside come out next, and the encoder
        // takes no further frames.
        avcodec_send_frame(c, nullptr);
        take_packets(c, pkt, out);
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

Pixels pixels_of(const YuvPicture& picture) {
    Pixels px;
    px.width = picture.width();
    px.height = picture.height();
    px.chroma = picture.chroma();
    px.full_range = picture.full_range();
    for (std::size_t i = 0; i < 3; ++i) {
        const Plane p = picture.plane(i);
        // Copies `width` bytes of each `stride`-long row; padding would otherwise make equal
        // pictures compare unequal.
        for (std::uint32_t y = 0; y < p.height; ++y)
            px.planes[i].insert(px.planes[i].end(), p.data + y * p.stride,
                                p.data + y * p.stride + p.width);
    }
    return px;
}

std::vector<Pixels> reference_decode(const std::string& decoder, const std::vector<Bytes>& units) {
    std::vector<Pixels> out;
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder.c_str());
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            Pixels px;
            px.width = static_cast<std::uint32_t>(f->width);
            px.height = static_cast<std::uint32_t>(f->height);
            // The YUVJ formats are FFmpeg's full-range variants with the same plane layout, so
            // they count towards both chroma and range.
            const bool sub = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
            px.chroma = sub ? Chroma::Yuv420 : Chroma::Yuv444;
            px.full_range = f->color_range == AVCOL_RANGE_JPEG ||
                            f->format == AV_PIX_FMT_YUVJ420P || f->format == AV_PIX_FMT_YUVJ444P;
            for (int p = 0; p < 3; ++p) {
                const int w = p && sub ? (f->width + 1) / 2 : f->width;
                const int h = p && sub ? (f->height + 1) / 2 : f->height;
                for (int y = 0; y < h; ++y) {
                    const std::uint8_t* row =
                        f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
                    px.planes[p].insert(px.planes[p].end(), row, row + w);
                }
            }
            out.push_back(std::move(px));
            av_frame_unref(f);
        }
    };
    if (codec && avcodec_open2(c, codec, nullptr) == 0) {
        for (const Bytes& u : units) {
            // The packet gets its own allocation because FFmpeg's bitstream readers may read past
            // the end, and `av_new_packet` adds the zeroed padding they need.
            if (av_new_packet(pkt, static_cast<int>(u.size())) < 0) break;
            std::memcpy(pkt->data, u.data(), u.size());
            // The status is ignored: a refused unit adds no picture, and decoding goes on with the
            // next.
            avcodec_send_packet(c, pkt);
            av_packet_unref(pkt);
            drain();
        }
        // Flushes pictures the decoder holds back for reordering or delay; without it the last
        // ones could be lacking.
        avcodec_send_packet(c, nullptr);
        drain();
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return out;
}

std::vector<Bytes> units_of_type(const Bytes& access_unit, bool hevc, unsigned type) {
    std::vector<Bytes> out;
    for (const auto nal : split_annex_b(access_unit)) {
        // For example, a first byte of 0x40 gives HEVC type 32, and 0x67 gives H.264 type 7.
        const unsigned t = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        if (t == type) out.emplace_back(nal.begin(), nal.end());
    }
    return out;
}

}  // namespace media_linux::testing
