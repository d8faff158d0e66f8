// Graphics against real hosts: FreeRDP's shadow server drawing through the
// Graphics Pipeline into the software compositor, and xrdp's classic
// bitmaps; the framebuffer ends up equal to the host's screen.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "rdp_engine/compositor.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/peers.hpp"
#include "test_support/screen.hpp"

namespace {

using rdp_engine::SessionConfig;
using session_core::session::SessionState;
using namespace std::chrono_literals;

void paint(const std::string& display, test_support::Process& window,
           const std::filesystem::path& log) {
    ASSERT_TRUE(rdp_test::paint_display(display, window, log));
}

// Spawns the session, lets `attach` see it, and answers the trust prompt.
rdp_test::PeerSession::Snapshot connect(rdp_test::PeerSession& session, SessionConfig config,
                                        const std::function<void()>& attach = {},
                                        rdp_engine::session::SessionEnvironment env = {}) {
    if (!session.spawn(std::move(config), std::move(env))) return nullptr;
    if (attach) attach();
    auto prompt = session.wait_for([](const auto& s) {
        return s.state == SessionState::AwaitingTrustDecision ||
               session_core::session::is_final(s.state);
    });
    if (prompt && prompt->state == SessionState::AwaitingTrustDecision) session.answer_trust(true);
    return session.wait_for([](const auto& s) {
        return s.state == SessionState::Connected || session_core::session::is_final(s.state);
    });
}

#define REQUIRE_SHADOW_AND_X_TOOLS()              \
    do {                                          \
        VC_REQUIRE_PROGRAM("Xvfb");               \
        VC_REQUIRE_PROGRAM("freerdp-shadow-cli"); \
        VC_REQUIRE_PROGRAM("winpr-hash");         \
        VC_REQUIRE_PROGRAM("xlogo");              \
        VC_REQUIRE_PROGRAM("xsetroot");           \
        VC_REQUIRE_PROGRAM("xwininfo");           \
        VC_REQUIRE_PROGRAM("xwd");                \
    } while (0)

// The shadow server draws through the Graphics Pipeline only with H.264;
// offered no AVC, it sends classic bitmaps, which is what this checks.
TEST(GraphicsPeer, ClassicBitmapsFromTheShadowServerShowItsScreen) {
    REQUIRE_SHADOW_AND_X_TOOLS();
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    test_support::ScratchDir dir("gfx-peer");
    test_support::Process window;
    paint(display.name(), window, dir.path() / "xlogo.log");
    rdp_test::ShadowServer server(display.name(), "nla");
    ASSERT_TRUE(server.ready()) << server.log_tail();

    auto output = std::make_shared<rdp_engine::compositor::SoftwareOutput>();
    auto config =
        SessionConfig::new_for(server.address())
            .with_account("tester", "Secret123")
            .with_compositor(std::make_unique<rdp_engine::compositor::SoftwareCompositor>(output));
    config.desktop_width = 640;
    config.desktop_height = 480;
    rdp_test::PeerSession session;
    auto connected = connect(session, std::move(config), [&] {
        output->attach(session.shared_framebuffer(), session.mailbox());
    });
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server.log_tail();
    EXPECT_EQ(rdp_test::settles(session, display.name()), std::nullopt) << server.log_tail();
    // The counters reach the snapshot with the next statistics sample.
    auto counted = session.wait_for(
        [](const auto& s) { return s.rectangles > 0 && !s.details.codec_tallies.empty(); }, 30s);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->details.codec_tallies[0].codec, rdp_engine::stats::Codec::Bitmap);
    EXPECT_FALSE(counted->details.gfx_output);
    session.disconnect();
}

// Without the Graphics Pipeline the shadow server sends its whole screen in
// classic bitmaps the moment the connection stands, and afterwards only what
// changes. Nothing changes on the display here: the picture is whole only
// when the bitmaps that came before the session had heard of the connection
// were kept.
TEST(GraphicsPeer, ClassicBitmapsSentAtOnceAreKept) {
    REQUIRE_SHADOW_AND_X_TOOLS();
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    test_support::ScratchDir dir("classic-peer");
    test_support::Process window;
    paint(display.name(), window, dir.path() / "xlogo.log");
    rdp_test::ShadowServer server(display.name(), "nla");
    ASSERT_TRUE(server.ready()) << server.log_tail();

    auto config = SessionConfig::new_for(server.address()).with_account("tester", "Secret123");
    config.desktop_width = 640;
    config.desktop_height = 480;
    rdp_test::PeerSession session;
    auto connected = connect(session, std::move(config));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server.log_tail();
    EXPECT_EQ(rdp_test::settles(session, display.name()), std::nullopt) << server.log_tail();
    session.disconnect();
}

// A compositor that decodes H.264 as far as the channel can tell: it
// composes what the software compositor composes and notes every AVC
// update. Decoding the pictures is the platform's compositor's work.
class AvcCompositor final : public rdp_engine::compositor::SurfaceCompositor {
  public:
    using SoftwareCompositor = rdp_engine::compositor::SoftwareCompositor;
    using SurfaceRect = rdp_engine::compositor::SurfaceRect;
    using SurfaceCopy = rdp_engine::compositor::SurfaceCopy;
    using Status = rdp_engine::compositor::Status;

    struct Seen {
        std::mutex mutex;
        std::uint64_t updates = 0;
        std::uint64_t frames = 0;
        std::uint64_t luma_pixels = 0;
        bool chroma = false;
        bool start_code = true;
        std::vector<std::uint16_t> surfaces;
    };
    explicit AvcCompositor(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}

    Status reset(std::uint32_t w, std::uint32_t h) override { return inner_.reset(w, h); }
    Status create_surface(std::uint16_t s, std::uint16_t w, std::uint16_t h) override {
        std::lock_guard lock(seen_->mutex);
        seen_->surfaces.push_back(s);
        return inner_.create_surface(s, w, h);
    }
    void delete_surface(std::uint16_t s) override { inner_.delete_surface(s); }
    void map_to_output(std::uint16_t s, std::uint32_t x, std::uint32_t y) override {
        inner_.map_to_output(s, x, y);
    }
    void write_bgra(std::uint16_t s, SurfaceRect r, std::span<const std::uint8_t> p,
                    std::size_t stride) override {
        inner_.write_bgra(s, r, p, stride);
    }
    void solid_fill(std::uint16_t s, std::uint32_t c, std::span<const SurfaceRect> r) override {
        inner_.solid_fill(s, c, r);
    }
    void surface_to_surface(std::uint16_t a, std::uint16_t b,
                            std::span<const SurfaceCopy> c) override {
        inner_.surface_to_surface(a, b, c);
    }
    void surface_to_cache(std::uint16_t s, SurfaceRect r, std::uint16_t slot) override {
        inner_.surface_to_cache(s, r, slot);
    }
    void cache_to_surface(std::uint16_t slot, std::uint16_t s,
                          std::span<const SurfaceCopy> c) override {
        inner_.cache_to_surface(slot, s, c);
    }
    void evict_cache_entry(std::uint16_t slot) override { inner_.evict_cache_entry(slot); }
    runtime::Result<std::optional<std::uint32_t>, rdp_engine::compositor::CompositorError>
    end_frame(std::uint32_t frame) override {
        std::lock_guard lock(seen_->mutex);
        ++seen_->frames;
        return inner_.end_frame(frame);
    }
    bool supports_avc() override { return true; }
    Status write_avc(std::uint16_t, const rdp_engine::compositor::AvcUpdate& update) override {
        std::lock_guard lock(seen_->mutex);
        ++seen_->updates;
        if (update.chroma) seen_->chroma = true;
        if (update.luma) {
            for (const auto& r : update.luma->regions)
                seen_->luma_pixels += std::uint64_t{r.width()} * r.height();
            const auto& b = update.luma->bitstream;
            if (b.size() < 4 || b[0] != 0 || b[1] != 0 || (b[2] != 1 && (b[2] != 0 || b[3] != 1))) {
                seen_->start_code = false;
            }
        }
        return {};
    }

  private:
    std::shared_ptr<Seen> seen_;
    SoftwareCompositor inner_;
};

// Offered AVC, the shadow server draws through the Graphics Pipeline: a
// surface of the desktop's size, H.264 rectangles over it and frames that
// the client acknowledges (the server stops after a few unacknowledged
// ones). The pictures themselves are decoded by the platform's compositor,
// which this test does not have.
TEST(GraphicsPeer, TheShadowServerSendsAvc420ThroughTheGraphicsPipeline) {
    REQUIRE_SHADOW_AND_X_TOOLS();
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    test_support::ScratchDir dir("gfx-avc-peer");
    test_support::Process window;
    paint(display.name(), window, dir.path() / "xlogo.log");
    rdp_test::ShadowServer server(display.name(), "nla");
    ASSERT_TRUE(server.ready()) << server.log_tail();

    auto seen = std::make_shared<AvcCompositor::Seen>();
    auto config = SessionConfig::new_for(server.address())
                      .with_account("tester", "Secret123")
                      .with_compositor(std::make_unique<AvcCompositor>(seen));
    config.desktop_width = 640;
    config.desktop_height = 480;
    config.graphics_dump_folder = dir.path();
    // Offered V10, this server answers with AVC444v2, which V10 does not
    // allow and this client does not take: 8.1 is the newest offered here.
    rdp_engine::session::SessionEnvironment env;
    env.graphics_version_limit = 0x00080105;
    rdp_test::PeerSession session;
    auto connected = connect(session, std::move(config), {}, std::move(env));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server.log_tail();

    // The server draws when its screen changes; a change it saw before the
    // channel was up (a busy machine) drew nothing here, so the screen
    // changes now and then until the output stands.
    int polls = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            if (session.latest()->details.gfx_output) return true;
            if (++polls % 50 == 0) {
                test_support::x_run(display.name(), polls % 100 ? "xsetroot -solid '#204061'"
                                                                : "xsetroot -solid '#204060'");
            }
            return false;
        },
        60s))
        << server.log_tail();
    EXPECT_EQ(*session.latest()->details.gfx_output, (rdp_engine::session::Size32{640, 480}));
    // The whole screen arrives, then more frames as the screen changes:
    // every one of them is acknowledged, or the server would stop.
    auto whole = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->luma_pixels >= 640u * 480;
    };
    ASSERT_TRUE(test_support::eventually(whole, 60s)) << server.log_tail();
    std::uint64_t frames_before = 0;
    {
        std::lock_guard lock(seen->mutex);
        frames_before = seen->frames;
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(test_support::x_run(display.name(), i % 2 ? "xsetroot -solid '#602040'"
                                                            : "xsetroot -solid '#206040'"),
                  0);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard lock(seen->mutex);
            return seen->frames >= frames_before + 3;
        },
        60s));
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->start_code);
        EXPECT_FALSE(seen->surfaces.empty());
    }
    auto latest = session.latest();
    EXPECT_EQ(latest->state, SessionState::Connected);
    bool avc_tallied = false;
    for (const auto& t : latest->details.codec_tallies)
        avc_tallied |= t.codec == rdp_engine::stats::Codec::Avc420;
    EXPECT_TRUE(avc_tallied || latest->pixels > 0);
    session.disconnect();

    // The recording holds the channel's messages.
    bool recorded = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() == ".dump")
            recorded = std::filesystem::file_size(entry.path()) > 8;
    }
    EXPECT_TRUE(recorded);
}

// xrdp in front of x11vnc sends classic bitmaps and pointers.
TEST(GraphicsPeer, ClassicBitmapsFromXrdpShowItsScreen) {
    VC_REQUIRE_PROGRAM("Xvfb");
    VC_REQUIRE_PROGRAM("x11vnc");
    VC_REQUIRE_PROGRAM("xrdp");
    VC_REQUIRE_PROGRAM("xlogo");
    VC_REQUIRE_PROGRAM("xsetroot");
    VC_REQUIRE_PROGRAM("xwininfo");
    VC_REQUIRE_PROGRAM("xwd");
    rdp_test::Display display(640, 480);
    ASSERT_TRUE(display.ready());
    test_support::ScratchDir dir("xrdp-graphics-peer");
    test_support::Process window;
    paint(display.name(), window, dir.path() / "xlogo.log");
    rdp_test::XrdpServer server(display.name());
    ASSERT_TRUE(server.ready()) << server.log_tail();
    // Any account takes xrdp past its sign-in screen to the display.
    auto config = SessionConfig::new_for(server.address()).with_account("na", "na");
    config.desktop_width = 640;
    config.desktop_height = 480;
    rdp_test::PeerSession session;
    auto connected = connect(session, std::move(config));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server.log_tail();
    EXPECT_EQ(rdp_test::settles(session, display.name()), std::nullopt) << server.log_tail();
    session.disconnect();
}

// xrdp gives the session its display's size, whatever the client asked
// for: it changes the desktop after the connection (a reactivation with the
// new size). The framebuffer follows, so the whole display is there.
TEST(GraphicsPeer, XrdpsDesktopOfAnotherSizeThanAskedIsShownWhole) {
    VC_REQUIRE_PROGRAM("Xvfb");
    VC_REQUIRE_PROGRAM("x11vnc");
    VC_REQUIRE_PROGRAM("xrdp");
    VC_REQUIRE_PROGRAM("xlogo");
    VC_REQUIRE_PROGRAM("xsetroot");
    VC_REQUIRE_PROGRAM("xwininfo");
    VC_REQUIRE_PROGRAM("xwd");
    struct Case {
        std::uint16_t asked_width, asked_height;
        std::uint32_t width, height;
    };
    for (const Case c : {Case{1280, 800, 640, 480}, Case{640, 480, 1024, 768}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        rdp_test::Display display(c.width, c.height);
        ASSERT_TRUE(display.ready());
        test_support::ScratchDir dir("xrdp-resize-peer");
        test_support::Process window;
        paint(display.name(), window, dir.path() / "xlogo.log");
        rdp_test::XrdpServer server(display.name());
        ASSERT_TRUE(server.ready()) << server.log_tail();
        auto config = SessionConfig::new_for(server.address()).with_account("na", "na");
        config.desktop_width = c.asked_width;
        config.desktop_height = c.asked_height;
        rdp_test::PeerSession session;
        auto connected = connect(session, std::move(config));
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->state, SessionState::Connected)
            << rdp_test::describe(*connected) << server.log_tail();
        auto sized = session.wait_for(
            [&](const auto& s) {
                return (s.width == c.width && s.height == c.height) ||
                       session_core::session::is_final(s.state);
            },
            20s);
        ASSERT_TRUE(sized) << rdp_test::describe(*session.latest()) << " "
                           << session.latest()->width << "x" << session.latest()->height << "\n"
                           << server.log_tail();
        EXPECT_EQ(sized->width, c.width) << rdp_test::describe(*sized) << server.log_tail();
        EXPECT_EQ(sized->height, c.height);
        ASSERT_TRUE(sized->details.desktop_size);
        EXPECT_EQ(sized->details.desktop_size->width, c.width);
        EXPECT_EQ(rdp_test::settles(session, display.name()), std::nullopt) << server.log_tail();
        session.disconnect();
    }
}

}  // namespace
