// Decoded High Performance tiles in the software renderer's program:
// libx265 and libx264 tiles made here, decoded by the tile decoder on its
// threads, converted there into the canvas's framebuffer and shown by the
// RemotePicture item's tiles on the software scene graph, read back: every
// pixel within one step of the reference conversion of FFmpeg's own decode,
// tile 0 at the top; and the end of the stream brings the framebuffer back.
#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <thread>

#include "media_linux/annexb.hpp"
#include "media_linux/tile_decoder.hpp"
#include "media_linux_testing/streams.hpp"
#include "picture/media_display.hpp"
#include "support/surface.hpp"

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
};

class SoftwareStream : public ::testing::TestWithParam<Format> {
  protected:
    void SetUp() override { testing::ensure_application(); }
    gpu::Gpu gpu_ = testing::test_gpu(4096, gpu_probe::Renderer::Software);
};

// Streams one access unit per tile and waits until both are in the store,
// and so converted (the decoder reports a unit once its picture is there).
void decode_frame(dec::HevcTileDecoder& decoder, const std::vector<Bytes> (&streams)[2],
                  std::size_t index, bool h264) {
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
    std::vector<dec::PresentedUnit> units;
    while (std::chrono::steady_clock::now() < deadline) {
        decoder.take_presented(units);
        if (units.size() >= 2) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the tiles were not decoded in time";
}

int channel_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

TEST_P(SoftwareStream, TilesShowAsFfmpegDecodedThemAndTheEndBringsTheFramebufferBack) {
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
    testing::PictureWindow window(QSize(320, 240));
    testing::Engine engine(gpu_, 96, 64);
    auto store = MediaFrameStore::create();
    Picture picture(engine.framebuffer(), engine.mailbox());
    picture.attach_media(store);
    ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::CountingWake>()));
    picture.render(gpu_);
    window.item().set_picture(&picture);

    const media_linux::CanvasGeometry geometry{128, 128, 128, 128, 2};
    auto decoder = h264 ? media_linux::create_h264_media_decoder(store, geometry)
                        : media_linux::create_media_decoder(store, geometry);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        decode_frame(*decoder, streams, i, h264);
        const auto scene = store->scene();
        ASSERT_TRUE(scene);
        for (std::size_t t = 0; t < 2; ++t)
            ASSERT_TRUE(pixels_of(*scene->frames[t]) == reference[t][i]);
        const Frame rendered = picture.render(gpu_);
        EXPECT_EQ(rendered, i == 0 ? Frame::Replaced : Frame::Drawn);
        const QImage expected = media::convert(*scene);
        const QImage shown = window.grab();
        if (i == 0) {
            const QString dir = QStringLiteral(VELLICAST_PLATFORM_SCREENSHOT_DIR);
            QDir().mkpath(dir);
            shown.save(dir + QStringLiteral("/media-software-%1.png")
                                 .arg(QString::fromUtf8(f.name).replace(' ', '-')));
        }
        // The canvas fits: drawn one to one, centred on whole pixels.
        const QPoint at = testing::drawn_rect(window.item(), QSize(128, 128)).topLeft();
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
        EXPECT_LE(worst, 1) << f.name << ": worst at " << worst_at.x() << "," << worst_at.y();
        EXPECT_EQ(shown.pixel(at.x() - 1, at.y()), testing::kBackground);
        // Tile 0 is the top band.
        EXPECT_NE(expected.pixel(64, 0), expected.pixel(64, 127));
    }

    // The stream ends with its decoder: the store is cleared and the
    // framebuffer shows again, one to one.
    decoder.reset();
    ASSERT_FALSE(store->scene());
    EXPECT_EQ(picture.render(gpu_), Frame::Replaced);
    const QImage back = window.grab();
    const QPoint at = testing::drawn_rect(window.item(), QSize(96, 64)).topLeft();
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 96; ++x) {
            ASSERT_EQ(back.pixel(at.x() + static_cast<int>(x), at.y() + static_cast<int>(y)),
                      testing::shown(engine.pixel(x, y)))
                << x << "," << y;
        }
    }
    window.item().set_picture(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    TileFormats, SoftwareStream,
    ::testing::Values(Format{"hevc 444 full", "libx265", Chroma::Yuv444, true},
                      Format{"hevc 444 limited", "libx265", Chroma::Yuv444, false},
                      Format{"hevc 420 full", "libx265", Chroma::Yuv420, true},
                      Format{"hevc 420 limited", "libx265", Chroma::Yuv420, false},
                      Format{"h264 420 limited", "libx264", Chroma::Yuv420, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

}  // namespace
}  // namespace vellicast::picture
