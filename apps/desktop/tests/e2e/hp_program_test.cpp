// High Performance in the real program: the shipped binary under xvfb-run,
// driven with xdotool, opens a High Performance session to the scripted
// Apple host, which streams HEVC tiles and ELD audio over SRTP. The host
// needs the client's RFB port for its own UDP ports, so the program (with
// its X server and every X client the test runs) lives in one network
// namespace of the test and the host in another, joined by a veth pair.
// Namespaces belong to threads: the test's thread enters the client's
// namespace for the whole test, so that everything it starts runs there,
// and leaves it only while it starts the host's listening thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screenshots.hpp"
#include "support/helpers.hpp"
#include "support/hp_failures.hpp"
#include "support/program.hpp"
#include "test_support/netns.hpp"
#include "test_support/peers.hpp"
#include "test_support/screen.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ScreenImage;
using vellicast::testing::count_of;
using vellicast::testing::HighPerformanceFailure;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::quoted;
using vellicast::testing::RunningProgram;
using vellicast::testing::save_screenshot;
using vellicast::testing::streaming_host;
using vellicast::testing::TempFolder;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::hp::Rgb;

constexpr auto kLimit = 90s;

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

bool near(const ScreenImage& image, std::uint32_t x, std::uint32_t y, Rgb want) {
    constexpr int kTolerance = 24;
    const std::uint8_t* p = image.bgrx.data() + (std::size_t{y} * image.width + x) * 4;
    return std::abs(p[2] - want.r) <= kTolerance && std::abs(p[1] - want.g) <= kTolerance &&
           std::abs(p[0] - want.b) <= kTolerance;
}

// The share of the pixels in the middle of `r` (a margin of an eighth left
// out on each side, where scaling blends neighbours) that are near `want`.
double share_near(const ScreenImage& image, const Rect& r, Rgb want) {
    const std::uint32_t mx = r.width / 8, my = r.height / 8;
    std::uint64_t all = 0, hits = 0;
    for (std::uint32_t y = r.y + my; y < r.y + r.height - my && y < image.height; ++y) {
        for (std::uint32_t x = r.x + mx; x < r.x + r.width - mx && x < image.width; ++x) {
            ++all;
            if (near(image, x, y, want)) ++hits;
        }
    }
    return all == 0 ? 0.0 : double(hits) / double(all);
}

// Where the window shows the two tiles: a band of the top tile's colour
// twice as wide as high (the moving square in its top rows aside), and
// under it a band of the bottom tile's colour of the same size.
std::optional<Rect> tiles_in(const ScreenImage& image, Rgb top, Rgb bottom) {
    std::uint32_t x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
    std::uint64_t count = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (!near(image, x, y, top)) continue;
            ++count;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    if (count < 4000 || x1 < x0 + 100) return std::nullopt;
    // The band's height follows from its width: a 256x64 tile.
    const Rect band{x0, y0, x1 - x0 + 1, (x1 - x0 + 1) / 4};
    if (y0 + 2 * band.height > image.height) return std::nullopt;
    const Rect lower{band.x, band.y + band.height, band.width, band.height};
    if (share_near(image, Rect{band.x, band.y + band.height / 2, band.width, band.height / 2},
                   top) < 0.9 ||
        share_near(image, lower, bottom) < 0.9)
        return std::nullopt;
    return Rect{band.x, band.y, band.width, band.height * 2};
}

class HighPerformanceProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sh", "env", "timeout", "xvfb-run", "xdotool", "xwd"}) {
            VC_REQUIRE_PROGRAM(p);
        }
        VC_REQUIRE_NETNS();
        client_ = test_support::NetNamespace::create("hppc");
        host_ = test_support::NetNamespace::create("hpph");
        ASSERT_TRUE(client_ && host_) << "the test's network namespaces could not be made";
        ASSERT_TRUE(test_support::veth_pair(*client_, "vcppc", *host_, "vcpph"));
        ASSERT_EQ(host_->exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "vcpph"}), 0);
        ASSERT_EQ(client_->exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "vcppc"}), 0);
        inside_.emplace(client_->enter());
        ASSERT_TRUE(inside_->ok());
    }
    void TearDown() override {
        if (program_) {
            program_->signal(SIGTERM);
            program_.reset();
        }
        if (host_app_) host_app_->end_connection();
        server_.reset();
        host_app_.reset();
        inside_.reset();
    }

    // Starts the host in its namespace and the program in the client's,
    // with High Performance asked for, and signs in with the host's Apple
    // account from the sign-in card.
    void connect(HostOptions o, std::uint16_t port = 0) {
        host_app_ = std::make_unique<AppleHost>(std::move(o));
        {
            auto inside = host_->enter();
            ASSERT_TRUE(inside.ok());
            server_ = std::make_unique<vnc_test::ScriptServer>(
                std::vector<vnc_test::ScriptServer::Script>{host_app_->script()}, "192.0.2.1",
                port);
        }
        RunningProgram::Options options;
        options.server_args = "-screen 0 1280x800x24";
        std::vector<std::string> environment{"HOME=" + quiet_home(dir_).string(),
                                             "RFB_HIGH_PERFORMANCE=1", "SDL_AUDIODRIVER=dummy"};
        environment.insert(environment.end(), environment_.begin(), environment_.end());
        program_ = std::make_unique<RunningProgram>(VELLICAST_PROGRAM, dir_, std::move(environment),
                                                    options);
        ASSERT_TRUE(program_->wait_until_shown()) << describe();
        const std::string window = program_->window_id();
        ASSERT_FALSE(window.empty()) << describe();
        ASSERT_EQ(program_->run_on_display("xdotool windowfocus --sync " + window), 0);

        key("ctrl+k");
        type(server_->address());
        key("Return");
        ASSERT_TRUE(logged("waiting for sign-in")) << describe();
        ASSERT_TRUE(poll_until([&] {
            const auto shot = program_->capture();
            return shot && accent_patch(*shot);
        })) << "no sign-in card";
        if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-sign-in");
        type(host_app_->options().srp.account);
        key("Return");
        type(host_app_->options().srp.password);
        key("Return");
    }

    // What went wrong on both sides.
    std::string describe() const {
        std::string out = "host:";
        if (server_)
            for (const auto& f : server_->failures()) out += "\n  " + f;
        return out + "\nprogram:\n" + (program_ ? program_->err() : std::string());
    }

    void key(const std::string& keys) {
        ASSERT_EQ(program_->run_on_display("xdotool key --clearmodifiers " + keys), 0) << keys;
    }
    void type(const std::string& text) {
        ASSERT_EQ(program_->run_on_display("xdotool type --delay 30 " + quoted(text)), 0) << text;
    }
    bool logged(const std::string& line, std::size_t times = 1,
                std::chrono::milliseconds limit = kLimit) {
        return poll_until(
                   [&] {
                       const std::string err = program_->err();
                       return count_of(err, line) >= times ||
                              (stop_on_failure_ &&
                               err.find("failure card shown") != std::string::npos);
                   },
                   limit) &&
               count_of(program_->err(), line) >= times;
    }

    // A large patch of the accent colour: the card's main button.
    static bool accent_patch(const ScreenImage& s) {
        std::size_t accent = 0;
        for (std::size_t i = 0; i < s.bgrx.size(); i += 4) {
            const int b = s.bgrx[i], g = s.bgrx[i + 1], r = s.bgrx[i + 2];
            if (b > 180 && r < 130 && g < 130 && b - r > 80) ++accent;
        }
        return accent > 800;
    }

    // Polls the program's screen until it shows the tiles in the colours the
    // host streams now.
    std::optional<Rect> tiles_shown(std::chrono::milliseconds limit = kLimit) {
        auto streamer = host_app_->streamer();
        if (!streamer) return std::nullopt;
        std::optional<Rect> found;
        poll_until(
            [&] {
                const auto shot = program_->capture();
                found = shot ? tiles_in(*shot, streamer->background(0), streamer->background(1))
                             : std::nullopt;
                return found.has_value();
            },
            limit);
        return found;
    }

    std::optional<test_support::NetNamespace> client_, host_;
    std::optional<test_support::NetNamespace::Entered> inside_;
    TempFolder dir_;
    std::unique_ptr<AppleHost> host_app_;
    std::unique_ptr<vnc_test::ScriptServer> server_;
    std::unique_ptr<RunningProgram> program_;
    // `logged` gives up once the failure card is shown.
    bool stop_on_failure_ = false;
    // More of the program's environment.
    std::vector<std::string> environment_;
};

TEST_F(HighPerformanceProgram, TheWindowShowsTheStreamALossIsRepairedAndTheEndClearsIt) {
    stop_on_failure_ = true;
    ASSERT_NO_FATAL_FAILURE(connect(streaming_host()));
    ASSERT_TRUE(logged("media active")) << describe();
    ASSERT_TRUE(logged("media video: first frame presented")) << describe();

    // The window shows both tiles in the colours the host streams.
    const auto at = tiles_shown();
    ASSERT_TRUE(at) << "the window never showed the streamed tiles\n" << describe();
    if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-stream");

    // The first frames of a new colour on the top tile are lost; the window
    // gets the colour only from the keyframe that the program asks for.
    auto streamer = host_app_->streamer();
    const auto requests = streamer->report().keyframe_requests;
    streamer->change_and_lose(0, Rgb{30, 200, 90}, 2);
    const bool repaired = tiles_shown().has_value();
    if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-repaired");
    ASSERT_TRUE(repaired) << "the picture did not recover from the loss; keyframe requests "
                          << requests << " -> " << streamer->report().keyframe_requests
                          << ", IDR pictures " << streamer->report().idr_frames << "\n"
                          << describe();
    EXPECT_GT(streamer->report().keyframe_requests, requests);

    // The host goes away: the stream leaves the window, which is back on
    // the framebuffer while the program tries to reconnect.
    const Rgb top = streamer->background(0), bottom = streamer->background(1);
    stop_on_failure_ = false;
    server_->stop();
    host_app_->end_connection();
    ASSERT_TRUE(logged("picture: back to the framebuffer")) << describe();
    EXPECT_TRUE(poll_until([&] {
        const auto shot = program_->capture();
        return shot && !tiles_in(*shot, top, bottom);
    })) << "the tiles stayed in the window";
    if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-ended");

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(), 0) << describe();
    // The picture counted the frames it showed of the stream.
    const std::string err = program_->err();
    const auto closed = err.find("picture closed");
    ASSERT_NE(closed, std::string::npos) << err;
    EXPECT_EQ(err.find("frames_shown=0", closed), std::string::npos) << err;
    program_.reset();
}

// The program that draws in software (as on a computer without a GPU)
// converts the tiles as they are decoded and shows them the same way, and
// the next colour the host streams reaches the window too.
TEST_F(HighPerformanceProgram, TheSoftwareRendererShowsTheStreamAsItArrives) {
    stop_on_failure_ = true;
    environment_ = {"VELLICAST_RENDERER=software"};
    ASSERT_NO_FATAL_FAILURE(connect(streaming_host()));
    ASSERT_TRUE(logged("renderer=\"software\"")) << describe();
    ASSERT_TRUE(logged("media active")) << describe();
    ASSERT_TRUE(tiles_shown()) << "the window never showed the streamed tiles\n" << describe();
    if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-stream-software");
    auto streamer = host_app_->streamer();
    streamer->change_and_lose(1, Rgb{200, 60, 160}, 0);
    ASSERT_TRUE(tiles_shown()) << "the window did not follow the stream\n" << describe();
    if (const auto shot = program_->capture()) save_screenshot(*shot, "hp-stream-software-next");
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(), 0) << describe();
    program_.reset();
}

// Each failure the host can cause reaches the program's failure card: the
// card is on the screen, and the line the program logs for it carries the
// sentence (and the detail) the card shows.
class HighPerformanceProgramFailures
    : public HighPerformanceProgram,
      public ::testing::WithParamInterface<HighPerformanceFailure> {};

TEST_P(HighPerformanceProgramFailures, TheFailureCardSaysWhatWentWrong) {
    const HighPerformanceFailure& f = GetParam();
    HostOptions o = streaming_host();
    f.arrange(o);
    ASSERT_NO_FATAL_FAILURE(connect(std::move(o), f.port));
    if (f.restart) {
        ASSERT_TRUE(logged("media active")) << describe();
        ASSERT_TRUE(host_app_->announce_restart());
    }
    ASSERT_TRUE(logged("failure card shown", 1, f.limit + kLimit)) << describe();
    const std::string err = program_->err();
    const std::string line = err.substr(err.find("failure card shown"));
    EXPECT_NE(line.find("title=\"High Performance failed\""), std::string::npos) << line;
    EXPECT_NE(line.find("sentence=\"" + std::string(f.sentence) + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("detail=\"" + std::string(f.detail) + "\""), std::string::npos) << line;
    // The card's Reconnect button.
    EXPECT_TRUE(poll_until([&] {
        const auto shot = program_->capture();
        return shot && accent_patch(*shot);
    })) << "no failure card on the screen";
    if (const auto shot = program_->capture()) save_screenshot(*shot, std::string("hp-") + f.name);
}

INSTANTIATE_TEST_SUITE_P(Host, HighPerformanceProgramFailures,
                         ::testing::ValuesIn(vellicast::testing::high_performance_failures()),
                         [](const ::testing::TestParamInfo<HighPerformanceFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
