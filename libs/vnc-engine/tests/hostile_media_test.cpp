// Apple hosts that turn High Performance against the client, after a real
// SRP sign-in and inside the record layer: answers asking for more than a
// picture may hold, restarts without end and floods of media-init
// messages. Each ends High Performance with its error, or is taken without
// hanging the session, and Disconnect ends the session at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "runtime/runtime.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/bounds.hpp"
#include "vnc_engine_testing/engine_cpu.hpp"
#include "vnc_engine_testing/media_fakes.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using vnc_test::Bytes;
using vnc_test::ScriptServer;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::apple::HostReport;
using vnc_test::apple::media_announcement;
using vnc_test::apple::media_answer;
using Tag = FailureHint::Tag;

constexpr auto kLimit = std::chrono::seconds(30);
using vnc_test::kDisconnectBound;
// What media control lets a host do; the engine's own limits.
constexpr std::uint32_t kTileCap = 8;
constexpr std::size_t kReoffersPerMinute = 60;

// A thread of the host's script, stopped and joined however the test ends.
class HostThread {
  public:
    template <class F>
    explicit HostThread(F&& body)
        : thread_([this, body = std::forward<F>(body)] { body(stop_); }) {}
    ~HostThread() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HostileMedia : public ::testing::Test {
  protected:
    // An SRP host offering High Performance (and automatic updates) whose
    // answers carry `media`.
    void start(vnc_test::apple::MediaHostOptions media) {
        HostOptions o;
        o.security = 33;
        o.offered = {33};
        o.capabilities[1] = 0x40;
        o.capabilities[3] = 0x0C;
        o.media = media;
        host = std::make_unique<AppleHost>(std::move(o));
        server = std::make_unique<ScriptServer>(std::vector<ScriptServer::Script>{host->script()});
        auto config =
            SessionConfig::new_for(server->address())
                .with_apple_credentials(host->options().srp.account, host->options().srp.password)
                .with_media_decoder_factory(factory);
        config.prompt_for_credentials = false;
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2});
        auto spawned = spawn_session_on(std::move(config), *rt);
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
        surface.emplace(std::move(spawned->surface));
    }

    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred, std::chrono::milliseconds limit = kLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            if (std::chrono::steady_clock::now() >= until) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::shared_ptr<const VncSnapshot> wait_final() {
        return wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); });
    }
    std::string describe() {
        auto snap = handle->snapshot.borrow();
        return std::string("state ") + session_core::session::debug_name(snap->state) + ", error " +
               (snap->last_error ? snap->last_error->message : std::string("none")) + ", offers " +
               std::to_string(host->report().offers.size());
    }
    std::size_t decoders_made() {
        std::lock_guard lock(factory->log->mutex);
        return factory->log->created.size();
    }
    // Canvases the media task took from restarts.
    std::size_t canvases_set() {
        std::lock_guard lock(factory->log->mutex);
        return factory->log->canvases.size();
    }

    // Disconnect is taken, and the session closed, at once.
    void expect_prompt_disconnect() {
        ASSERT_TRUE(handle->commands.try_send(command::Disconnect{}));
        const auto asked = std::chrono::steady_clock::now();
        auto end =
            wait([](const VncSnapshot& s) { return session_core::session::is_final(s.state); },
                 kDisconnectBound);
        std::printf("[ figure ] closed %lld ms after Disconnect\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count()));
        ASSERT_TRUE(end) << "still " << describe() << " " << kDisconnectBound.count()
                         << " s after Disconnect";
        EXPECT_EQ(end->state, SessionState::Closed);
    }

    void TearDown() override {
        if (handle) handle->cancel.cancel();
        if (rt) rt->shutdown(std::chrono::seconds(2));
        handle.reset();
        surface.reset();
        rt.reset();
        server.reset();
        host.reset();
    }

    std::shared_ptr<vnc_test::media::FakeDecoderFactory> factory =
        std::make_shared<vnc_test::media::FakeDecoderFactory>();
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<AppleHost> host;
    std::unique_ptr<ScriptServer> server;
    std::optional<VncHandle> handle;
    std::optional<SessionSurface> surface;
};

void expect_unreadable_answer(const std::shared_ptr<const VncSnapshot>& end) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Media);
    EXPECT_EQ(end->last_error->message, "the host's High Performance answer could not be read");
    EXPECT_EQ(end->last_error->hint, Tag::MediaAnswerUnreadable);
}

struct Canvas {
    std::uint32_t width, height, tiles;
};
// Beyond the framebuffer limits (16384 x 8192 at most, 512 MiB of pixels)
// or the tile cap, one at a time.
const Canvas kTooLarge[] = {
    {16385, 1080, 1},
    {1920, 16385, 1},
    {16384, 16384, 1},
    {1920, 1080, kTileCap + 1},
    {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
};

std::string name_of(const Canvas& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.tiles);
}

// The first answer asks for too much: High Performance fails with the
// answer's error before any decoder is made.
TEST_F(HostileMedia, AFirstAnswerBeyondTheLimitsFailsBeforeAnyDecoder) {
    for (const Canvas& c : kTooLarge) {
        SCOPED_TRACE(name_of(c));
        vnc_test::apple::MediaHostOptions media;
        media.canvas_width = c.width;
        media.canvas_height = c.height;
        media.tiles = c.tiles;
        start(media);
        expect_unreadable_answer(wait_final());
        EXPECT_EQ(host->report().offers.size(), 1u);
        EXPECT_EQ(decoders_made(), 0u);
        TearDown();
        factory = std::make_shared<vnc_test::media::FakeDecoderFactory>();
    }
}

// A host that streams within the limits, then answers its own restart
// with too much: the running media task ends with the session.
TEST_F(HostileMedia, ARestartAnswerBeyondTheLimitsEndsTheRunningMedia) {
    for (const Canvas& c : kTooLarge) {
        SCOPED_TRACE(name_of(c));
        vnc_test::apple::MediaHostOptions media;
        media.answer_restarts = false;
        start(media);
        ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::MediaActive; }))
            << describe();
        ASSERT_TRUE(host->announce_restart());
        ASSERT_TRUE(host->wait_for([](const HostReport& r) { return r.offers.size() == 2; }))
            << describe();
        ASSERT_TRUE(host->send_media_info({media_answer(c.width, c.height, c.tiles)}));
        expect_unreadable_answer(wait_final());
        EXPECT_EQ(decoders_made(), 1u);
        TearDown();
        factory = std::make_shared<vnc_test::media::FakeDecoderFactory>();
    }
}

// A host that restarts its encoder again as soon as each restart was
// answered: the client offers again up to the cap per minute, then ends
// High Performance as a looping encoder.
TEST_F(HostileMedia, RestartsWithoutEndAreCappedPerMinute) {
    start({});
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::MediaActive; }))
        << describe();
    // Each announcement waits until the client took the answer to the
    // offer before it (the media got the new canvas): an announcement
    // while a re-offer is out asks for nothing, by design.
    // The session ends once the cap is reached, which ends these waits too.
    const std::size_t canvases_before = canvases_set();
    HostThread restarts([&](const std::atomic<bool>& stop) {
        std::size_t offers = 1;
        auto ended = [&] {
            return stop.load() || session_core::session::is_final(handle->snapshot.borrow()->state);
        };
        while (!stop.load() && offers <= kReoffersPerMinute + 1) {
            if (!host->wait_for(
                    [&](const HostReport& r) {
                        return (r.answers >= offers &&
                                canvases_set() >= canvases_before + (offers - 1)) ||
                               ended();
                    },
                    kLimit)) {
                ADD_FAILURE() << "the client did not take the answer to offer " << offers;
                return;
            }
            if (ended()) return;
            if (!host->announce_restart()) return;
            ++offers;
            if (!host->wait_for(
                    [&](const HostReport& r) { return r.offers.size() >= offers || ended(); },
                    kLimit)) {
                ADD_FAILURE() << "the client did not offer again after restart " << offers - 1;
                return;
            }
        }
    });
    auto end = wait_final();
    restarts.stop();
    ASSERT_TRUE(end) << describe();
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Media);
    EXPECT_EQ(end->last_error->message, "the host's High Performance encoder keeps restarting");
    EXPECT_EQ(end->last_error->hint, Tag::EncoderFailed);
    // The first offer and one for each restart within the cap.
    EXPECT_EQ(host->report().offers.size(), kReoffersPerMinute + 1);
}

// Media-init messages without end while media runs: announcements of a
// restart the client already answered with an offer, and kinds nobody
// knows. They cost the engine little CPU per KiB, the session keeps its
// media and takes Disconnect at once.
TEST_F(HostileMedia, FloodsOfMediaInitMessagesDoNotHoldOffDisconnect) {
    vnc_test::apple::MediaHostOptions media;
    media.answer_restarts = false;
    start(media);
    ASSERT_TRUE(wait([](const VncSnapshot& s) { return s.state == SessionState::MediaActive; }))
        << describe();
    std::vector<Bytes> burst;
    // A pass keeps the last media-init message it read: each burst ends
    // with an announcement.
    for (int i = 0; i < 500; ++i) {
        burst.push_back(Bytes{0x00, 0x07, 0xDE, 0xAD});
        burst.push_back(media_announcement());
    }
    std::vector<Bytes> rects;
    for (const auto& payload : burst) rects.push_back(vnc_test::apple::media_info_rect(payload));
    const double burst_kib =
        static_cast<double>(vnc_test::apple::framebuffer_update(rects).size()) / 1024.0;
    std::atomic<std::uint64_t> bursts{0};
    const double cpu0 = vnc_test::engine_cpu_ms();
    HostThread flood([&](const std::atomic<bool>& stop) {
        while (!stop.load() && host->send_media_info(burst)) ++bursts;
    });
    // Well into the flood (a restart the host never answers takes five
    // seconds to fail), the session still runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bursts.load() < 400 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double per_kib =
        (vnc_test::engine_cpu_ms() - cpu0) /
        (static_cast<double>(std::max<std::uint64_t>(bursts.load(), 1)) * burst_kib);
    std::printf("[ figure ] media-init flood: %.3f ms of engine CPU per KiB over %llu KiB\n",
                per_kib,
                static_cast<unsigned long long>(static_cast<double>(bursts.load()) * burst_kib));
    EXPECT_LT(per_kib, 2.0);
    EXPECT_EQ(handle->snapshot.borrow()->state, SessionState::MediaActive) << describe();
    expect_prompt_disconnect();
    host->end_connection();
    flood.stop();
    // One re-offer for the whole flood: announcements while one waits for
    // its answer are not offers again.
    EXPECT_EQ(host->report().offers.size(), 2u);
}

}  // namespace
