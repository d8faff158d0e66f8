// Decoded High Performance tiles on the OpenGL QRhi: libx265 and libx264
// tiles made here, decoded by the tile decoder, shown by the RemotePicture
// item and read back: every pixel within the conversion's tolerance of the
// CPU conversion of FFmpeg's own decode, tile 0 at the top; and the end of
// the stream brings the framebuffer back. The canvas also shows scaled and
// cut by a clipping parent, both the way of still bands and of moving ones.
#include <gtest/gtest.h>

#include <QDir>
#include <QQuickItem>

#include <chrono>
#include <cstring>
#include <thread>

#include "media_linux/annexb.hpp"
#include "media_linux/tile_decoder.hpp"
#include "media_linux_testing/streams.hpp"
#include "picture/gpu.hpp"
#include "picture/media_display.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::picture {
namespace {

namespace dec = apple_media::decoder;
using media_linux::Chroma;
using media_linux::MediaFrameStore;
using namespace media_linux::testing;

struct Format {
    const char* name;
    std::string encoder;
    Chroma chroma;
    bool full_range;
    int tolerance;  // per channel, out of 255
};

class GlMedia : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override {
        testing::ensure_application();
        if (!gpu::Gpu::create())
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        window_ = std::make_unique<testing::PictureWindow>(QSize(320, 240));
        window_->grab();
        if (gpu::window_rhi(window_->window()) == nullptr)
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
    }

    // The picture takes the store's tiles and is what the window shows.
    void show_media(Picture& picture, const std::shared_ptr<MediaFrameStore>& store) {
        picture.attach_media(store);
        ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::CountingWake>()));
        picture.render(gpu_);
        window_->item().set_picture(&picture);
    }

    gpu::Gpu gpu_ = testing::test_gpu();
    std::unique_ptr<testing::PictureWindow> window_;
};

// Streams one access unit per tile and waits until both are in the store.
void decode_frame(dec::HevcTileDecoder& decoder, MediaFrameStore& store,
                  const std::vector<Bytes> (&streams)[2], std::size_t index, bool h264) {
    const std::uint64_t before = store.scene() ? store.scene()->presented : 0;
    for (std::uint8_t t = 0; t < 2; ++t) {
        dec::TileAccessUnit unit;
        unit.nal_units = media_linux::split_annex_b(streams[t][index]);
        unit.tile = t;
        unit.donl = static_cast<std::uint16_t>(index * 2 + t);
        if (!h264 && index == 0 && t == 0) {
            dec::HevcParameterSets sets;
            sets.vps = units_of_type(streams[0][0], true, 32).at(0);
            sets.sps = units_of_type(streams[0][0], true, 33).at(0);
            const Bytes pps = units_of_type(streams[0][0], true, 34).at(0);
            sets.pps.emplace_back(*dec::pps_id(pps), pps);
            ASSERT_TRUE(decoder.configure(sets));
        }
        ASSERT_TRUE(decoder.submit(unit));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto scene = store.scene();
        if (scene && scene->presented >= before + 2) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the tiles were not decoded in time";
}

int channel_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

TEST_P(GlMedia, TilesShowAsFfmpegDecodedThemAndTheEndBringsTheFramebufferBack) {
    const Format& f = GetParam();
    const bool h264 = f.encoder == "libx264";
    // Two bands of 128 x 64, tile 0 on top, each its own stream.
    std::vector<Bytes> streams[2];
    std::vector<Pixels> reference[2];
    for (int t = 0; t < 2; ++t) {
        streams[t] = encode({f.encoder, 128, 64, f.chroma, f.full_range, 3, 3, 40 + 7 * t});
        ASSERT_EQ(streams[t].size(), 3u) << f.encoder << " missing?";
        reference[t] = reference_decode(h264 ? "h264" : "hevc", streams[t]);
    }
    testing::Engine engine(gpu_, 96, 64);
    auto store = MediaFrameStore::create();
    Picture picture(engine.framebuffer(), engine.mailbox());
    ASSERT_NO_FATAL_FAILURE(show_media(picture, store));

    const media_linux::CanvasGeometry geometry{128, 128, 128, 128, 2};
    auto decoder = h264 ? media_linux::create_h264_media_decoder(store, geometry)
                        : media_linux::create_media_decoder(store, geometry);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        decode_frame(*decoder, *store, streams, i, h264);
        const auto scene = store->scene();
        ASSERT_TRUE(scene);
        for (std::size_t t = 0; t < 2; ++t)
            ASSERT_TRUE(pixels_of(*scene->frames[t]) == reference[t][i]);
        const Frame rendered = picture.render(gpu_);
        EXPECT_EQ(rendered, i == 0 ? Frame::Replaced : Frame::Drawn);
        const QImage expected = media::convert(*scene);
        const QImage shown = window_->grab();
        if (i == 0) {
            const QString dir = QStringLiteral(VELLICAST_PLATFORM_SCREENSHOT_DIR);
            QDir().mkpath(dir);
            shown.save(
                dir +
                QStringLiteral("/media-%1.png").arg(QString::fromUtf8(f.name).replace(' ', '-')));
        }
        // The canvas fits: drawn one to one, centred on whole pixels.
        const QPoint at = testing::drawn_rect(window_->item(), QSize(128, 128)).topLeft();
        ASSERT_EQ(at, QPoint(96, 56));
        int worst = 0;
        QPoint worst_at;
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                const int d =
                    channel_distance(shown.pixel(at.x() + x, at.y() + y), expected.pixel(x, y));
                if (d > worst) {
                    worst = d;
                    worst_at = QPoint(x, y);
                }
            }
        }
        EXPECT_LE(worst, f.tolerance)
            << f.name << ": worst at " << worst_at.x() << "," << worst_at.y();
        EXPECT_EQ(shown.pixel(at.x() - 1, at.y()), testing::kBackground);
    }

    // The stream ends with its decoder: the store is cleared and the
    // framebuffer shows again, one to one.
    decoder.reset();
    ASSERT_FALSE(store->scene());
    EXPECT_EQ(picture.render(gpu_), Frame::Replaced);
    const QImage back = window_->grab();
    const QPoint at = testing::drawn_rect(window_->item(), QSize(96, 64)).topLeft();
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 96; ++x) {
            ASSERT_EQ(back.pixel(at.x() + static_cast<int>(x), at.y() + static_cast<int>(y)),
                      testing::shown(engine.pixel(x, y)))
                << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TileFormats, GlMedia,
    ::testing::Values(Format{"hevc 444 full", "libx265", Chroma::Yuv444, true, 2},
                      Format{"hevc 444 limited", "libx265", Chroma::Yuv444, false, 2},
                      Format{"hevc 420 full", "libx265", Chroma::Yuv420, true, 3},
                      Format{"hevc 420 limited", "libx265", Chroma::Yuv420, false, 3},
                      Format{"h264 420 limited", "libx264", Chroma::Yuv420, false, 3}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// A tile of one colour.
media_linux::MediaFrame flat(std::uint32_t width, std::uint32_t height,
                             std::array<std::uint8_t, 3> yuv) {
    std::shared_ptr<media_linux::YuvPicture> made =
        media_linux::YuvPicture::allocate(width, height, Chroma::Yuv444, true);
    if (!made) return nullptr;
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        std::uint8_t* data = made->mutable_data(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            std::memset(data + y * plane.stride, yuv[p], plane.width);
    }
    return made;
}

TEST_F(GlMedia, AScaledCanvasIsCutByItsClippingParent) {
    // The item inside a clipping parent at (40, 30) of 160 x 120, showing the
    // 128 x 128 canvas twice as large from (-40, -30) of the parent: the
    // parent's rectangle alone shows it.
    QQuickItem clipper(window_->window().contentItem());
    clipper.setClip(true);
    clipper.setPosition(QPointF(40, 30));
    clipper.setSize(QSizeF(160, 120));
    window_->item().setParentItem(&clipper);
    window_->item().setPosition(QPointF(0, 0));
    window_->item().setSize(QSizeF(160, 120));
    window_->item().set_viewport(QRectF(-40, -30, 256, 256));

    testing::Engine engine(gpu_, 96, 64);
    auto store = MediaFrameStore::create();
    Picture picture(engine.framebuffer(), engine.mailbox());
    ASSERT_NO_FATAL_FAILURE(show_media(picture, store));
    const media_linux::CanvasGeometry geometry{128, 128, 128, 128, 2};

    // First pictures go through the canvas; new ones at once after them are
    // moving, converted in the window.
    const std::array<std::array<std::uint8_t, 3>, 2> first = {{{200, 100, 150}, {60, 180, 90}}};
    const std::array<std::array<std::uint8_t, 3>, 2> second = {{{120, 160, 80}, {180, 70, 200}}};
    for (const auto& colours : {first, second}) {
        for (std::uint8_t t = 0; t < 2; ++t)
            store->present_tile(t, flat(128, 64, colours[t]), geometry);
        picture.render(gpu_);
        const auto scene = store->scene();
        ASSERT_TRUE(scene);
        const QImage expected = media::convert(*scene);
        const QImage shown = window_->grab();
        // Window row y shows canvas row y / 2: tile 0 above window row 128,
        // tile 1 below it.
        for (const QPoint p :
             {QPoint(45, 35), QPoint(195, 120), QPoint(100, 145), QPoint(195, 145)}) {
            const QRgb want = expected.pixel(0, p.y() < 128 ? 10 : 100);
            EXPECT_LE(channel_distance(shown.pixel(p), want), 2) << p.x() << "," << p.y();
        }
        // Outside the parent, where the viewport still reaches.
        for (const QPoint p :
             {QPoint(35, 100), QPoint(205, 100), QPoint(100, 25), QPoint(100, 155)})
            EXPECT_EQ(shown.pixel(p), testing::kBackground) << p.x() << "," << p.y();
    }
    window_->item().set_picture(nullptr);
    window_->item().setParentItem(window_->window().contentItem());
}

}  // namespace
}  // namespace vellicast::picture
