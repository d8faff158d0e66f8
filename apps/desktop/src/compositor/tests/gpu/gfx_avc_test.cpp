// AVC surfaces on the GPU: pictures made here are encoded losslessly with
// libx264 (so the decoded planes are the ones made), sent through
// `write_avc`, composed and read back. 4:2:0 regions must match the
// conversion of the planes with bilinear chroma, and 4:4:4 regions (main
// and auxiliary pictures built in the AVC444 layout) the picture they were
// made from, each within a small tolerance for the GPU's arithmetic. Host
// streams of both AVC444 layouts come from FreeRDP's encoder, the way its
// server sends them, and must give back the picture it was given. Every
// test runs with the conversion in the "gfx avc" pass and on the engine's
// thread (as on a software rasteriser): both must show the same pictures.
// The CPU compositor (for a window that draws in software) must show the
// same pictures in its framebuffer, and publish only what changed.
#include <freerdp/codec/color.h>
#include <freerdp/codec/h264.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <QtGui/private/qrhi_p.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "compositor/cpu_compositor.hpp"
#include "compositor/gfx_compositor.hpp"
#include "support/offscreen_rhi.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::gfx {
namespace {

using rdp_engine::compositor::AvcUpdate;
using rdp_engine::compositor::AvcView;
using rdp_engine::compositor::ChromaLayout;
using rdp_engine::compositor::Unavailable;
using Bytes = std::vector<std::uint8_t>;

// One 8-bit plane, packed.
struct Plane {
    int width = 0;
    int height = 0;
    Bytes bytes;
    std::uint8_t at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return bytes[static_cast<std::size_t>(y * width + x)];
    }
    std::uint8_t& at(int x, int y) { return bytes[static_cast<std::size_t>(y * width + x)]; }
};
struct Yuv {
    Plane y, u, v;  // u and v at half size for 4:2:0, full size for 4:4:4
};

Plane plane(int w, int h) {
    return Plane{w, h, Bytes(static_cast<std::size_t>(w * h))};
}

// Full-range BT.709, as the surface conversion reads it.
std::array<double, 3> yuv_of(double r, double g, double b) {
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {y, (b - y) / 1.8556 + 0.5, (r - y) / 1.5748 + 0.5};
}
std::array<double, 3> rgb_of(double y, double cb, double cr) {
    cb -= 0.5;
    cr -= 0.5;
    auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return {clamp(y + 1.5748 * cr), clamp(y - 0.1873 * cb - 0.4681 * cr), clamp(y + 1.8556 * cb)};
}
std::uint8_t byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

// A 4:4:4 picture with colour that changes from pixel to pixel in places
// (so that 4:2:0 loses something) and is smooth in others.
Yuv picture444(int w, int h, int seed) {
    Yuv p{plane(w, h), plane(w, h), plane(w, h)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool sharp = ((x / 8) + (y / 8)) % 2 == 0;
            const double r = sharp ? ((x + y + seed) % 2 ? 0.9 : 0.1) : 0.3 + 0.4 * x / w;
            const double g = sharp ? ((x * 3 + seed) % 5) / 4.0 : 0.5 + 0.3 * y / h;
            const double b = sharp ? ((y * 7 + x + seed) % 3) / 2.0 : 0.6 - 0.2 * x / w;
            const auto yuv = yuv_of(r, g, b);
            p.y.at(x, y) = byte(yuv[0]);
            p.u.at(x, y) = byte(yuv[1]);
            p.v.at(x, y) = byte(yuv[2]);
        }
    }
    return p;
}

// The main picture of AVC444: luma, and chroma averaged over 2x2.
Yuv main_of(const Yuv& full) {
    const int w = full.y.width, h = full.y.height;
    Yuv m{full.y, plane(w / 2, h / 2), plane(w / 2, h / 2)};
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            auto avg = [&](const Plane& c) {
                return static_cast<std::uint8_t>((c.at(2 * x, 2 * y) + c.at(2 * x + 1, 2 * y) +
                                                  c.at(2 * x, 2 * y + 1) +
                                                  c.at(2 * x + 1, 2 * y + 1) + 2) /
                                                 4);
            };
            m.u.at(x, y) = avg(full.u);
            m.v.at(x, y) = avg(full.v);
        }
    }
    return m;
}

// The auxiliary picture: per band of 16 luma rows, rows 0..7 the Cb and
// rows 8..15 the Cr of the band's odd rows; its chroma the odd columns of
// the even rows.
Yuv aux_of(const Yuv& full) {
    const int w = full.y.width, h = full.y.height;
    Yuv a{plane(w, h), plane(w / 2, h / 2), plane(w / 2, h / 2)};
    for (int y = 1; y < h; y += 2) {
        const int band = y / 16, i = (y % 16) / 2;
        for (int x = 0; x < w; ++x) {
            a.y.at(x, band * 16 + i) = full.u.at(x, y);
            a.y.at(x, band * 16 + 8 + i) = full.v.at(x, y);
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            a.u.at(x, y) = full.u.at(2 * x + 1, 2 * y);
            a.v.at(x, y) = full.v.at(2 * x + 1, 2 * y);
        }
    }
    return a;
}

// Lossless H.264 (4:2:0), one Annex B access unit per picture; empty when
// this FFmpeg has no libx264.
std::vector<Bytes> encode(const std::vector<Yuv>& pictures) {
    std::vector<Bytes> units;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec || pictures.empty()) return units;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = pictures[0].y.width;
    c->height = pictures[0].y.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    c->gop_size = 30;
    c->max_b_frames = 0;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "qp", "0", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return units;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet) == 0) {
            units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    for (std::size_t n = 0; n < pictures.size(); ++n) {
        av_frame_make_writable(frame);
        const Plane* planes[3] = {&pictures[n].y, &pictures[n].u, &pictures[n].v};
        for (int i = 0; i < 3; ++i) {
            for (int y = 0; y < planes[i]->height; ++y) {
                std::memcpy(frame->data[i] + y * frame->linesize[i],
                            planes[i]->bytes.data() + y * planes[i]->width,
                            static_cast<std::size_t>(planes[i]->width));
            }
        }
        frame->pts = static_cast<std::int64_t>(n);
        avcodec_send_frame(c, frame);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return units;
}

// The 4:2:0 conversion with bilinear chroma at ((p + 0.5) / 2) texels.
std::array<double, 3> expected420(const Yuv& p, int x, int y) {
    auto bilinear = [](const Plane& c, double u, double v) {
        u -= 0.5;
        v -= 0.5;
        const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
        const double fx = u - x0, fy = v - y0;
        return ((1 - fx) * (1 - fy) * c.at(x0, y0) + fx * (1 - fy) * c.at(x0 + 1, y0) +
                (1 - fx) * fy * c.at(x0, y0 + 1) + fx * fy * c.at(x0 + 1, y0 + 1)) /
               255.0;
    };
    const double u = (x + 0.5) / 2.0, v = (y + 0.5) / 2.0;
    return rgb_of(p.y.at(x, y) / 255.0, bilinear(p.u, u, v), bilinear(p.v, u, v));
}

using Colours = std::vector<std::array<double, 3>>;

// The 4:4:4 colour of the source, except where the even-even chroma's
// rebuilt value is within 30/255 of the 4:2:0 average: then the average.
// At exactly 30/255 the GPU's rounding may go either way: both count.
Colours expected444(const Yuv& full, const Yuv& main, int x, int y) {
    std::vector<double> cbs{full.u.at(x, y) / 255.0}, crs{full.v.at(x, y) / 255.0};
    if (x % 2 == 0 && y % 2 == 0) {
        auto choose = [&](double average, const Plane& c) {
            const double rebuilt = std::clamp(
                4 * average - (c.at(x + 1, y) + c.at(x, y + 1) + c.at(x + 1, y + 1)) / 255.0, 0.0,
                1.0);
            const double distance = std::abs(rebuilt - average) * 255.0;
            if (std::abs(distance - 30.0) < 0.01) return std::vector<double>{average, rebuilt};
            return std::vector<double>{distance < 30.0 ? average : rebuilt};
        };
        cbs = choose(main.u.at(x / 2, y / 2) / 255.0, full.u);
        crs = choose(main.v.at(x / 2, y / 2) / 255.0, full.v);
    }
    Colours out;
    for (double cb : cbs) {
        for (double cr : crs) out.push_back(rgb_of(full.y.at(x, y) / 255.0, cb, cr));
    }
    return out;
}

// How far a picture is from its source: the mean over the points whose
// chroma the auxiliary picture carries, the mean over the others (even
// column of an even row), where the chroma is rebuilt from the 4:2:0
// average and the three carried neighbours and so carries four times their
// coding error, and the points off by more than 64 in some channel.
struct Deviation {
    double carried = 0;
    double rebuilt = 0;
    int worst = 0;
    int far = 0;
};

class GfxAvc : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        testing::ensure_application();
        offscreen_ = testing::OffscreenRhi::create();
        if (!offscreen_) VC_PEER_MISSING("an OpenGL display (run under xvfb-run -a)");
        auto [compositor, output] =
            GfxCompositor::create(GfxCompositor::Options{16384, gpu_order(), GetParam()});
        gpu_ = std::move(compositor);
        output_ = std::move(output);
    }
    void TearDown() override {
        gpu_.reset();
        if (output_ && offscreen_) submit();
        output_.reset();
        offscreen_.reset();
    }

    gpu::PixelOrder gpu_order() {
        return offscreen_->rhi().isTextureFormatSupported(QRhiTexture::BGRA8)
                   ? gpu::PixelOrder::Bgra
                   : gpu::PixelOrder::Rgba;
    }

    // How far the output is from a BGRA picture of its size. Where the
    // rebuilt chroma of an even row's even column is close to the 4:2:0
    // average, the conversion keeps the average: there the picture with
    // that average counts as well.
    Deviation deviation(const Bytes& bgra, int w, int h) {
        Deviation d;
        const auto px = read_output();
        if (px.size() != static_cast<std::size_t>(w * h)) {
            ADD_FAILURE() << "the output is " << px.size() << " pixels";
            d.far = w * h;
            return d;
        }
        auto yuv_at = [&](int x, int y) {
            const std::uint8_t* p = &bgra[static_cast<std::size_t>((y * w + x) * 4)];
            return yuv_of(p[2] / 255.0, p[1] / 255.0, p[0] / 255.0);
        };
        double sums[2] = {0, 0};
        int counts[2] = {0, 0};
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &bgra[static_cast<std::size_t>((y * w + x) * 4)];
                Colours want{{p[2] / 255.0, p[1] / 255.0, p[0] / 255.0}};
                if (x % 2 == 0 && y % 2 == 0 && x + 1 < w && y + 1 < h) {
                    double cb = 0, cr = 0;
                    for (int k = 0; k < 4; ++k) {
                        const auto c = yuv_at(x + k % 2, y + k / 2);
                        cb += c[1] / 4;
                        cr += c[2] / 4;
                    }
                    want.push_back(rgb_of(yuv_at(x, y)[0], cb, cr));
                }
                const auto& got = px[static_cast<std::size_t>(y * w + x)];
                int off = 256;
                for (const auto& rgb : want) {
                    int o = 0;
                    for (std::size_t i = 0; i < 3; ++i)
                        o = std::max(o, std::abs(int{got[i]} - int{byte(rgb[i])}));
                    off = std::min(off, o);
                }
                const int rebuilt = x % 2 == 0 && y % 2 == 0;
                sums[rebuilt] += off;
                ++counts[rebuilt];
                d.worst = std::max(d.worst, off);
                d.far += off > 64;
            }
        }
        d.carried = sums[0] / std::max(counts[0], 1);
        d.rebuilt = sums[1] / std::max(counts[1], 1);
        return d;
    }

    void submit() {
        EXPECT_TRUE(offscreen_->commands(
            [&](QRhiCommandBuffer& cb) { output_->submit_pending(offscreen_->rhi(), cb); }));
    }

    // The output as R, G, B bytes per pixel, row 0 first.
    std::vector<std::array<std::uint8_t, 3>> read_output() {
        auto current = output_->current();
        if (!current || !output_->rhi_texture(*current->texture)) {
            ADD_FAILURE() << "no current output";
            return {};
        }
        QRhiReadbackResult result;
        EXPECT_TRUE(offscreen_->frame([&](QRhiResourceUpdateBatch& batch) {
            batch.readBackTexture(QRhiReadbackDescription(output_->rhi_texture(*current->texture)),
                                  &result);
        }));
        const std::size_t n = std::size_t{current->texture->width()} * current->texture->height();
        std::vector<std::array<std::uint8_t, 3>> px(n);
        if (static_cast<std::size_t>(result.data.size()) < n * 4) return {};
        const auto* b = reinterpret_cast<const std::uint8_t*>(result.data.constData());
        for (std::size_t i = 0; i < n; ++i) px[i] = {b[i * 4], b[i * 4 + 1], b[i * 4 + 2]};
        return px;
    }

    // Every pixel inside `region` is within `tolerance` of `want`; every
    // other one is `outside`.
    void expect_pixels(int w, int h, SurfaceRect region, int tolerance,
                       const std::function<Colours(int, int)>& want,
                       std::array<std::uint8_t, 3> outside) {
        const auto px = read_output();
        ASSERT_EQ(px.size(), static_cast<std::size_t>(w * h));
        int worst = 0;
        int outside_wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const auto& got = px[static_cast<std::size_t>(y * w + x)];
                if (x < region.left || x >= region.right || y < region.top || y >= region.bottom) {
                    if (got != outside) ++outside_wrong;
                    continue;
                }
                // The distance to the nearest acceptable colour.
                int nearest = 256;
                for (const auto& rgb : want(x, y)) {
                    int d = 0;
                    for (std::size_t i = 0; i < 3; ++i)
                        d = std::max(d, std::abs(int{got[i]} - int{byte(rgb[i])}));
                    nearest = std::min(nearest, d);
                }
                if (nearest > worst) {
                    worst = nearest;
                    if (nearest > tolerance) {
                        const auto w0 = want(x, y)[0];
                        ADD_FAILURE() << "pixel " << x << "," << y << " off by " << nearest
                                      << ": got " << int{got[0]} << "," << int{got[1]} << ","
                                      << int{got[2]} << " want " << int{byte(w0[0])} << ","
                                      << int{byte(w0[1])} << "," << int{byte(w0[2])};
                    }
                }
            }
        }
        EXPECT_LE(worst, tolerance);
        EXPECT_EQ(outside_wrong, 0);
    }

    std::unique_ptr<testing::OffscreenRhi> offscreen_;
    std::unique_ptr<GfxCompositor> gpu_;
    std::unique_ptr<GfxOutput> output_;
};

constexpr int kW = 64;
constexpr int kH = 48;

TEST_P(GfxAvc, Avc420DrawsItsRegionsWithBilinearChroma) {
    const Yuv source = main_of(picture444(kW, kH, 1));
    const auto units = encode({source});
    if (units.empty()) VC_PEER_MISSING("FFmpeg's libx264 encoder");
    ASSERT_TRUE(gpu_->reset(kW, kH).is_ok());
    ASSERT_TRUE(gpu_->create_surface(1, kW, kH).is_ok());
    gpu_->map_to_output(1, 0, 0);
    const SurfaceRect filled[] = {{0, 0, kW, kH}};
    gpu_->solid_fill(1, 0xFF102030, filled);
    const SurfaceRect region{6, 4, 50, 40};
    AvcUpdate update;
    update.luma = AvcView{{region}, units[0]};
    ASSERT_TRUE(gpu_->write_avc(1, update).is_ok());
    ASSERT_TRUE(gpu_->end_frame(1).is_ok());
    submit();
    expect_pixels(kW, kH, region, 2,
                  [&](int x, int y) { return Colours{expected420(source, x, y)}; },
                  {0x10, 0x20, 0x30});
}

TEST_P(GfxAvc, Avc444RebuildsFullChromaAndKeepsStoredPictures) {
    const Yuv full = picture444(kW, kH, 2);
    const Yuv main = main_of(full);
    const Yuv aux = aux_of(full);
    const auto main_units = encode({main, main});
    const auto aux_units = encode({aux});
    if (main_units.empty() || aux_units.empty()) VC_PEER_MISSING("FFmpeg's libx264 encoder");
    ASSERT_TRUE(gpu_->reset(kW, kH).is_ok());
    ASSERT_TRUE(gpu_->create_surface(1, kW, kH).is_ok());
    gpu_->map_to_output(1, 0, 0);

    // Chroma before any luma is refused, and the chroma picture is kept.
    AvcUpdate chroma_only;
    chroma_only.chroma = AvcView{{{0, 0, kW, kH}}, aux_units[0]};
    EXPECT_EQ(gpu_->write_avc(1, chroma_only).error(),
              (CompositorError{Unavailable{"an AVC444 chroma subframe before any luma subframe"}}));
    // Luma only: 4:2:0 even with the stored chroma picture.
    const SurfaceRect left{0, 0, 32, kH};
    AvcUpdate luma_only;
    luma_only.luma = AvcView{{left}, main_units[0]};
    ASSERT_TRUE(gpu_->write_avc(1, luma_only).is_ok());
    ASSERT_TRUE(gpu_->end_frame(1).is_ok());
    submit();
    expect_pixels(kW, kH, left, 2, [&](int x, int y) { return Colours{expected420(main, x, y)}; },
                  {0, 0, 0});

    // Both pictures: the auxiliary region is 4:4:4 over the main one.
    const SurfaceRect whole{0, 0, kW, kH};
    const SurfaceRect right{32, 0, kW, kH};
    AvcUpdate both;
    both.luma = AvcView{{whole}, main_units[1]};
    both.chroma = AvcView{{right}, aux_units[0]};
    ASSERT_TRUE(gpu_->write_avc(1, both).is_ok());
    ASSERT_TRUE(gpu_->end_frame(2).is_ok());
    submit();
    expect_pixels(kW, kH, whole, 3,
                  [&](int x, int y) {
                      return x >= 32 ? expected444(full, main, x, y)
                                     : Colours{expected420(main, x, y)};
                  },
                  {0, 0, 0});
    // The rebuilt 4:4:4 regions show the source's sharp colour that 4:2:0
    // loses: check one pixel that 4:2:0 blurs.
    const auto px = read_output();
    const auto want =
        rgb_of(full.y.at(41, 3) / 255.0, full.u.at(41, 3) / 255.0, full.v.at(41, 3) / 255.0);
    EXPECT_NEAR(px[3 * kW + 41][0], byte(want[0]), 3);
    EXPECT_NEAR(px[3 * kW + 41][2], byte(want[2]), 3);

    // Chroma only, after luma: 4:4:4 with the stored luma picture.
    AvcUpdate later;
    later.chroma = AvcView{{left}, aux_units[0]};
    ASSERT_TRUE(gpu_->write_avc(1, later).is_ok());
    ASSERT_TRUE(gpu_->end_frame(3).is_ok());
    submit();
    expect_pixels(kW, kH, whole, 3, [&](int x, int y) { return expected444(full, main, x, y); },
                  {0, 0, 0});
}

// The plane textures are kept from picture to picture, so two frames
// replayed in one go must each draw from their own picture's planes.
TEST_P(GfxAvc, FramesReplayedTogetherDrawTheirOwnPicturesIntoKeptPlanes) {
    const Yuv first = main_of(picture444(kW, kH, 4));
    const Yuv second = main_of(picture444(kW, kH, 5));
    const auto units = encode({first, second, first});
    if (units.size() < 3) VC_PEER_MISSING("FFmpeg's libx264 encoder");
    ASSERT_TRUE(gpu_->reset(kW, kH).is_ok());
    ASSERT_TRUE(gpu_->create_surface(1, kW, kH).is_ok());
    gpu_->map_to_output(1, 0, 0);
    const SurfaceRect left{0, 0, 32, kH};
    const SurfaceRect right{32, 0, kW, kH};
    AvcUpdate update;
    update.luma = AvcView{{left}, units[0]};
    ASSERT_TRUE(gpu_->write_avc(1, update).is_ok());
    ASSERT_TRUE(gpu_->end_frame(1).is_ok());
    update.luma = AvcView{{right}, units[1]};
    ASSERT_TRUE(gpu_->write_avc(1, update).is_ok());
    ASSERT_TRUE(gpu_->end_frame(2).is_ok());
    submit();
    const SurfaceRect whole{0, 0, kW, kH};
    expect_pixels(kW, kH, whole, 2,
                  [&](int x, int y) {
                      return Colours{x < 32 ? expected420(first, x, y) : expected420(second, x, y)};
                  },
                  {0, 0, 0});

    // A later picture of the same size makes no new texture.
    const std::size_t textures = output_->live_textures();
    update.luma = AvcView{{whole}, units[2]};
    ASSERT_TRUE(gpu_->write_avc(1, update).is_ok());
    ASSERT_TRUE(gpu_->end_frame(3).is_ok());
    submit();
    EXPECT_EQ(output_->live_textures(), textures);
    expect_pixels(kW, kH, whole, 2, [&](int x, int y) { return Colours{expected420(first, x, y)}; },
                  {0, 0, 0});
}

// FreeRDP's AVC444 encoder: each picture becomes a main and an auxiliary
// H.264 access unit of one stream, as its server sends them.
class HostEncoder {
  public:
    HostEncoder(int w, int h) : w_(w), h_(h), context_(h264_context_new(TRUE)) {
        if (!context_) return;
        // A rate that leaves the pictures all but lossless (its constant
        // quantizer setting does not reach the encoder).
        context_->RateControlMode = H264_RATECONTROL_VBR;
        context_->FrameRate = 30;
        context_->BitRate = 100'000'000;
        if (!h264_context_reset(context_, static_cast<UINT32>(w), static_cast<UINT32>(h))) {
            h264_context_free(context_);
            context_ = nullptr;
        }
    }
    ~HostEncoder() {
        if (context_) h264_context_free(context_);
    }
    HostEncoder(const HostEncoder&) = delete;
    HostEncoder& operator=(const HostEncoder&) = delete;

    // The update of one BGRA picture in `layout`; none when FreeRDP has no
    // H.264 encoder.
    std::optional<AvcUpdate> encode(const Bytes& bgra, ChromaLayout layout) {
        if (!context_) return std::nullopt;
        BYTE op = 0;
        BYTE* main = nullptr;
        BYTE* aux = nullptr;
        UINT32 main_size = 0, aux_size = 0;
        const BYTE version = layout == ChromaLayout::Avc444v2 ? 2 : 1;
        if (avc444_compress(context_, bgra.data(), PIXEL_FORMAT_BGRA32, static_cast<UINT32>(w_ * 4),
                            static_cast<UINT32>(w_), static_cast<UINT32>(h_), version, &op, &main,
                            &main_size, &aux, &aux_size) < 0) {
            return std::nullopt;
        }
        const SurfaceRect whole{0, 0, static_cast<std::uint16_t>(w_),
                                static_cast<std::uint16_t>(h_)};
        AvcUpdate update;
        update.layout = layout;
        if (op != 2) update.luma = AvcView{{whole}, Bytes(main, main + main_size)};
        if (op != 1) update.chroma = AvcView{{whole}, Bytes(aux, aux + aux_size)};
        return update;
    }

  private:
    int w_, h_;
    H264_CONTEXT* context_;
};

// A desktop-like BGRA picture: smooth gradients and, in a checkerboard of
// 8x8 blocks, colour that changes from pixel to pixel (which 4:2:0 loses).
Bytes desktop_picture(int w, int h, int seed) {
    Bytes bgra(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &bgra[static_cast<std::size_t>((y * w + x) * 4)];
            if (((x / 8) + (y / 8) + seed) % 2 == 0) {
                px[0] = static_cast<std::uint8_t>((x * 3 + seed) % 5 * 60);
                px[1] = static_cast<std::uint8_t>((x + y) % 2 ? 230 : 30);
                px[2] = static_cast<std::uint8_t>((y * 7 + x + seed) % 3 * 120);
            } else {
                px[0] = static_cast<std::uint8_t>(150 - 100 * x / w);
                px[1] = static_cast<std::uint8_t>(120 + 80 * y / h);
                px[2] = static_cast<std::uint8_t>(60 + 160 * x / w);
            }
            px[3] = 255;
        }
    }
    return bgra;
}

TEST_P(GfxAvc, HostStreamsOfBothLayoutsGiveBackTheSourcePicture) {
    struct Case {
        int w, h;
        ChromaLayout layout;
    };
    // 100 x 60: the encoder pads the picture to 64 rows, and the halves of
    // the auxiliary chroma planes are narrower than their textures.
    for (const Case& k :
         {Case{64, 48, ChromaLayout::Avc444v2}, Case{100, 60, ChromaLayout::Avc444v2},
          Case{64, 48, ChromaLayout::Avc444}}) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) +
                     (k.layout == ChromaLayout::Avc444v2 ? " v2" : " v1"));
        auto [compositor, output] =
            GfxCompositor::create(GfxCompositor::Options{16384, gpu_order(), GetParam()});
        gpu_ = std::move(compositor);
        output_ = std::move(output);
        HostEncoder host(k.w, k.h);
        const auto w = static_cast<std::uint16_t>(k.w), h = static_cast<std::uint16_t>(k.h);
        ASSERT_TRUE(gpu_->reset(w, h).is_ok());
        ASSERT_TRUE(gpu_->create_surface(1, w, h).is_ok());
        gpu_->map_to_output(1, 0, 0);
        // Two pictures: the second's access units refer to the first's, so
        // both views must go through one decoder, in order.
        for (int seed = 0; seed < 2; ++seed) {
            SCOPED_TRACE(seed);
            const Bytes source = desktop_picture(k.w, k.h, seed);
            auto update = host.encode(source, k.layout);
            if (!update) VC_PEER_MISSING("FreeRDP's H.264 encoder");
            ASSERT_TRUE(update->luma && update->chroma);
            ASSERT_TRUE(gpu_->write_avc(1, *update).is_ok());
            ASSERT_TRUE(gpu_->end_frame(static_cast<std::uint32_t>(seed + 1)).is_ok());
            submit();
            const Deviation d = deviation(source, k.w, k.h);
            EXPECT_LE(d.carried, 3.0);
            EXPECT_LE(d.rebuilt, 16.0);
            EXPECT_EQ(d.far, 0) << "worst " << d.worst;
        }
    }
}

TEST_P(GfxAvc, TheCpuCompositorShowsWhatTheGpuOneDoesAndPublishesOnlyChanges) {
    testing::Engine engine(testing::test_gpu(), 1, 1);
    auto target = std::make_shared<rdp_engine::compositor::SoftwareOutput>();
    target->attach(engine.framebuffer(), engine.mailbox());
    CpuCompositor cpu(target, true);
    EXPECT_TRUE(cpu.supports_avc());
    EXPECT_FALSE(CpuCompositor(target, false).supports_avc());
    HostEncoder host(kW, kH);
    const Yuv plain = main_of(picture444(kW, kH, 6));
    const auto plain_units = encode({plain});
    if (plain_units.empty()) VC_PEER_MISSING("FFmpeg's libx264 encoder");
    for (auto* c : {static_cast<rdp_engine::compositor::SurfaceCompositor*>(gpu_.get()),
                    static_cast<rdp_engine::compositor::SurfaceCompositor*>(&cpu)}) {
        ASSERT_TRUE(c->reset(kW, kH).is_ok());
        ASSERT_TRUE(c->create_surface(1, kW, kH).is_ok());
        c->map_to_output(1, 0, 0);
    }
    auto same = [&](const char* what) {
        SCOPED_TRACE(what);
        submit();
        const auto px = read_output();
        ASSERT_EQ(px.size(), static_cast<std::size_t>(kW * kH));
        ASSERT_EQ(engine.width(), static_cast<std::uint32_t>(kW));
        int worst = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const std::uint32_t p =
                    engine.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                const auto& g = px[static_cast<std::size_t>(y * kW + x)];
                worst = std::max({worst, std::abs(int((p >> 16) & 0xFF) - int{g[0]}),
                                  std::abs(int((p >> 8) & 0xFF) - int{g[1]}),
                                  std::abs(int(p & 0xFF) - int{g[2]})});
            }
        }
        EXPECT_LE(worst, 2);
    };

    // 4:2:0 into a region, then both AVC444 layouts over the whole surface.
    AvcUpdate update;
    update.luma = AvcView{{{6, 4, 50, 40}}, plain_units[0]};
    for (auto* c : {static_cast<rdp_engine::compositor::SurfaceCompositor*>(gpu_.get()),
                    static_cast<rdp_engine::compositor::SurfaceCompositor*>(&cpu)}) {
        ASSERT_TRUE(c->write_avc(1, update).is_ok());
        ASSERT_TRUE(c->end_frame(1).is_ok());
    }
    same("4:2:0");
    (void)engine.mailbox()->drain();
    for (const ChromaLayout layout : {ChromaLayout::Avc444v2, ChromaLayout::Avc444}) {
        HostEncoder stream(kW, kH);
        auto full = stream.encode(desktop_picture(kW, kH, 1), layout);
        if (!full) VC_PEER_MISSING("FreeRDP's H.264 encoder");
        for (auto* c : {static_cast<rdp_engine::compositor::SurfaceCompositor*>(gpu_.get()),
                        static_cast<rdp_engine::compositor::SurfaceCompositor*>(&cpu)}) {
            ASSERT_TRUE(c->write_avc(1, *full).is_ok());
            ASSERT_TRUE(c->end_frame(2).is_ok());
        }
        same(layout == ChromaLayout::Avc444v2 ? "AVC444v2" : "AVC444");
    }

    // A frame that changes one block publishes that block; one that changes
    // nothing publishes nothing.
    (void)engine.mailbox()->drain();
    const SurfaceRect block[] = {{8, 8, 24, 16}};
    cpu.solid_fill(1, 0xFF405060, block);
    ASSERT_TRUE(cpu.end_frame(3).is_ok());
    const framebuffer::PendingSurface changed = engine.mailbox()->drain();
    ASSERT_EQ(changed.damage_rects().size(), 1u);
    EXPECT_EQ(changed.damage_rects()[0], (framebuffer::Rect{8, 8, 16, 8}));
    EXPECT_EQ(engine.pixel(10, 10) & 0xFFFFFFu, 0x405060u);
    ASSERT_TRUE(cpu.end_frame(4).is_ok());
    const framebuffer::PendingSurface still = engine.mailbox()->drain();
    EXPECT_TRUE(still.damage_rects().empty());
    EXPECT_FALSE(still.full);
    EXPECT_FALSE(still.resize);
}

// The check above tells the layouts apart: the same host streams read in
// the other layout are far from the source.
TEST_P(GfxAvc, AStreamReadInTheOtherLayoutIsFarFromItsPicture) {
    HostEncoder host(kW, kH);
    const Bytes source = desktop_picture(kW, kH, 0);
    auto update = host.encode(source, ChromaLayout::Avc444v2);
    if (!update) VC_PEER_MISSING("FreeRDP's H.264 encoder");
    update->layout = ChromaLayout::Avc444;
    ASSERT_TRUE(gpu_->reset(kW, kH).is_ok());
    ASSERT_TRUE(gpu_->create_surface(1, kW, kH).is_ok());
    gpu_->map_to_output(1, 0, 0);
    ASSERT_TRUE(gpu_->write_avc(1, *update).is_ok());
    ASSERT_TRUE(gpu_->end_frame(1).is_ok());
    submit();
    const Deviation d = deviation(source, kW, kH);
    EXPECT_GT(d.carried, 10.0);
    EXPECT_GT(d.far, kW * kH / 8);
}

TEST_P(GfxAvc, UnknownSurfacesEmptyRegionsAndTheSwitch) {
    const auto units = encode({main_of(picture444(kW, kH, 3))});
    if (units.empty()) VC_PEER_MISSING("FFmpeg's libx264 encoder");
    AvcUpdate update;
    update.luma = AvcView{{}, units[0]};
    // No surface: nothing is decoded, nothing recorded.
    EXPECT_TRUE(gpu_->write_avc(4, update).is_ok());
    EXPECT_EQ(gpu_->recorded(), 0u);
    ASSERT_TRUE(gpu_->create_surface(4, kW, kH).is_ok());
    const std::size_t before = gpu_->recorded();
    // No regions: decoded (its planes uploaded for the pass), nothing drawn.
    EXPECT_TRUE(gpu_->write_avc(4, update).is_ok());
    EXPECT_EQ(gpu_->recorded(), before + (GetParam() ? 0 : 3));
    // Data that is not H.264 fails with the decoder's text.
    AvcUpdate junk;
    junk.luma = AvcView{{{0, 0, 8, 8}}, Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}};
    EXPECT_TRUE(gpu_->write_avc(5, junk).is_ok());  // no surface 5
    ASSERT_TRUE(gpu_->create_surface(5, kW, kH).is_ok());
    auto failed = gpu_->write_avc(5, junk);
    ASSERT_TRUE(failed.is_err());
    EXPECT_FALSE(failed.error().text().empty());

    EXPECT_TRUE(gpu_->supports_avc());
    // The developer switch (RFB_NO_AVC, read by the application) keeps it off.
    auto without =
        GfxCompositor::create(GfxCompositor::Options{16384, gpu_order(), GetParam(), false});
    EXPECT_FALSE(without.first->supports_avc());
}

INSTANTIATE_TEST_SUITE_P(Conversions, GfxAvc, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OnTheCpu") : std::string("InThePass");
                         });

}  // namespace
}  // namespace vellicast::gfx
