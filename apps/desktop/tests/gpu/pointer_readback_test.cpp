// The host's pointer on the picture, read back from the real main window on
// the OpenGL QRhi: a scripted host fills its screen, sends a rich cursor
// with its hot spot and reports where its pointer is; the window must show
// the cursor's pixels (its mask respected) with the hot spot on that place,
// at the picture's scale, and follow the pointer when the host moves it.

#include "logging/log.hpp"

#include <QDir>
#include <QImage>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include "app/pointer.hpp"
#include "picture/gpu.hpp"
#include "support/window_app.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vellicast::app {
namespace {

using vnc_test::Bytes;
using vnc_test::concat;
using vnc_test::Peer;
using vnc_test::u32;

constexpr std::uint16_t kWidth = 200;
constexpr std::uint16_t kHeight = 100;
constexpr std::uint16_t kSide = 16;
constexpr std::uint16_t kHotX = 3;
constexpr std::uint16_t kHotY = 5;
// The cursor's rows from this one down are masked out.
constexpr std::uint16_t kMaskedFrom = 12;
constexpr QRgb kScreen = 0x2050c0;
constexpr QRgb kCursor = 0xe01010;

Bytes u16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// `count` pixels of one colour in the 32-bit little-endian true-colour
// format the session uses (B, G, R, X).
Bytes pixels(QRgb rgb, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(qBlue(rgb)), static_cast<std::uint8_t>(qGreen(rgb)),
                    static_cast<std::uint8_t>(qRed(rgb)), 0});
    }
    return out;
}
Bytes rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
           std::int32_t encoding) {
    return concat({u16(x), u16(y), u16(w), u16(h), u32(static_cast<std::uint32_t>(encoding))});
}
Bytes pointer_at(std::uint16_t x, std::uint16_t y) {
    return rect(x, y, 0, 0, -232);
}

// Reads one client message whole (only those a session sends here).
bool skip_message(Peer& peer) {
    const Bytes type = peer.read(1);
    if (type.empty()) return false;
    switch (type[0]) {
        case 0:
            return peer.read(19).size() == 19;
        case 2: {
            const Bytes head = peer.read(3);
            if (head.size() < 3) return false;
            const std::size_t n = (std::size_t{head[1]} << 8) | head[2];
            return peer.read(4 * n).size() == 4 * n;
        }
        case 3:
            return peer.read(9).size() == 9;
        case 4:
            return peer.read(7).size() == 7;
        case 5:
            return peer.read(5).size() == 5;
        case 6: {
            const Bytes head = peer.read(7);
            if (head.size() < 7) return false;
            const std::size_t n = (std::size_t{head[3]} << 24) | (std::size_t{head[4]} << 16) |
                                  (std::size_t{head[5]} << 8) | head[6];
            return peer.read(n).size() == n;
        }
        default:
            peer.fail("unexpected client message type " + std::to_string(type[0]));
            return false;
    }
}

// RFB 3.8 without security; the screen, the cursor and the pointer in the
// first update; the pointer moved to (60, 70) once `move` is ready.
void serve(Peer& peer, std::shared_future<void> move) {
    const Bytes k38 = vnc_test::bytes("RFB 003.008\n");
    peer.send(k38);
    if (!peer.expect(k38)) return;
    peer.send({1, 1});
    if (!peer.expect({1})) return;
    peer.send(u32(0));
    peer.read(1);
    peer.send(concat({u16(kWidth),
                      u16(kHeight),
                      {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                      u32(1),
                      vnc_test::bytes("t")}));
    Bytes mask;
    for (int row = 0; row < kSide; ++row) {
        const std::uint8_t bits = row < kMaskedFrom ? 0xFF : 0x00;
        mask.insert(mask.end(), {bits, bits});
    }
    peer.send(concat({{0, 0},
                      u16(3),
                      rect(0, 0, kWidth, kHeight, 0),
                      pixels(kScreen, kWidth * kHeight),
                      rect(kHotX, kHotY, kSide, kSide, -239),
                      pixels(kCursor, kSide * kSide),
                      mask,
                      pointer_at(120, 40)}));
    move.wait();
    peer.send(concat({{0, 0}, u16(1), pointer_at(60, 70)}));
    while (skip_message(peer)) {
    }
}

class PointerReadback : public vellicast::testing::WindowAppFixture {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        auto gpu = gpu::Gpu::create();
        if (!gpu) VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        adjust_parts_ = [gpu = *gpu](AppParts& parts) {
            parts.spawn_vnc = {};  // the real engine
            parts.gpu = gpu;
        };
        WindowAppFixture::SetUp();
        (void)window()->grabWindow();
        if (gpu::window_rhi(*window()) == nullptr) {
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        }
    }
    void TearDown() override {
        // The script waits for the move: let it go before the server ends.
        move_.set_value();
        if (app_) app_->disconnect_all();
        WindowAppFixture::TearDown();
        server_.reset();
    }

    // The window pixel in the middle of host pixel (x, y), through the
    // picture item as it is drawn.
    QPoint at_host(QQuickItem* picture, double x, double y) const {
        const QPointF p = picture->mapToScene(QPointF((x + 0.5) * picture->width() / kWidth,
                                                      (y + 0.5) * picture->height() / kHeight));
        const QPointF device = p * window()->effectiveDevicePixelRatio();
        return QPoint(static_cast<int>(std::floor(device.x())),
                      static_cast<int>(std::floor(device.y())));
    }

    std::promise<void> move_;
    std::unique_ptr<vnc_test::ScriptServer> server_;
};

bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 24 && std::abs(qGreen(a) - qGreen(b)) <= 24 &&
           std::abs(qBlue(a) - qBlue(b)) <= 24;
}

TEST_F(PointerReadback, TheHostsRichCursorIsDrawnWithItsHotSpotOnTheReportedPosition) {
    server_ = std::make_unique<vnc_test::ScriptServer>(std::vector<vnc_test::ScriptServer::Script>{
        [moved = move_.get_future().share()](Peer& peer) { serve(peer, moved); }});
    app_->connect_ad_hoc(server_->address(), std::nullopt, session::Protocol::Vnc);
    ASSERT_TRUE(until([&] { return app_->tab_count() == 1 && app_->tab_rows().row(0).live; }));
    ASSERT_TRUE(until([&] { return app_->pointer().pointer_placed().visible; }))
        << "the host's pointer is drawn";
    auto* picture = qobject_cast<QQuickItem*>(find("picture"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width(), kWidth) << "the picture is shown one to one, never blown up";
    EXPECT_FALSE(app_->router().over_picture);

    // Host pixels relative to the hot spot, and what the window shows there.
    struct Probe {
        int dx, dy;
        QRgb want;
        const char* what;
    };
    const Probe probes[] = {
        {0, 0, kCursor, "the hot spot"},
        {-kHotX, -kHotY, kCursor, "the cursor's top-left pixel"},
        {kSide - kHotX - 1, kMaskedFrom - kHotY - 1, kCursor, "the last row shown"},
        {-kHotX - 1, 0, kScreen, "left of the cursor"},
        {0, -kHotY - 1, kScreen, "above the cursor"},
        {kSide - kHotX, 0, kScreen, "right of the cursor"},
        {0, kMaskedFrom - kHotY, kScreen, "a masked-out row"},
    };
    auto expect_cursor_at = [&](int x, int y, const QString& name) {
        QImage image;
        // The window draws the new placement on one of its next frames.
        const bool shown = until([&] {
            image = window()->grabWindow();
            return near(image.pixel(at_host(picture, x, y)), kCursor) &&
                   near(image.pixel(at_host(picture, x - kHotX - 1, y)), kScreen);
        });
        const QString dir = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/" + name + ".png"));
        ASSERT_TRUE(shown) << x << "," << y;
        for (const Probe& probe : probes) {
            const QRgb seen = image.pixel(at_host(picture, x + probe.dx, y + probe.dy));
            EXPECT_TRUE(near(seen, probe.want)) << probe.what << " at " << x << "," << y << ": "
                                                << QColor(seen).name().toStdString();
        }
    };
    expect_cursor_at(120, 40, QStringLiteral("pointer-drawn"));

    // The host moves its pointer: the cursor follows.
    move_.set_value();
    move_ = std::promise<void>();
    expect_cursor_at(60, 70, QStringLiteral("pointer-moved"));
    for (const std::string& failure : server_->failures()) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace vellicast::app
