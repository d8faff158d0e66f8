// A VNC session opened, used and closed from the program's window alone: the
// real program under xvfb-run, driven with xdotool as a person drives it
// with keyboard and mouse, against TigerVNC's Xvnc with a VNC password. What
// reaches the host is checked on the host's own display (xev, xdotool,
// xclip, xwd).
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
#include <sstream>
#include <string>
#include <vector>

#include "screenshots.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "test_support/screen.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "vnc_engine_testing/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::ScreenImage;
using vellicast::testing::count_of;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::save_screenshot;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

constexpr std::uint32_t kHostWidth = 640;
constexpr std::uint32_t kHostHeight = 400;
constexpr std::uint32_t kBorder = 6;
constexpr std::uint32_t kMagenta = 0xFF00FF;

// A host's screen: 16-pixel tiles of hashed colours (never near magenta),
// framed by a magenta border that shows where the picture is in the window.
// `seed` tells two hosts' screens apart.
std::uint32_t host_colour(std::uint32_t seed, std::uint32_t x, std::uint32_t y) {
    if (x < kBorder || y < kBorder || x >= kHostWidth - kBorder || y >= kHostHeight - kBorder)
        return kMagenta;
    std::uint32_t h = (x / 16) * 73856093u ^ (y / 16) * 19349663u ^ seed * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const std::uint32_t r = h & 0xFF, g = 0x50 | ((h >> 8) & 0xAF), b = (h >> 16) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

const std::uint8_t* pixel(const ScreenImage& image, std::uint32_t x, std::uint32_t y) {
    return image.bgrx.data() + (std::size_t{y} * image.width + x) * 4;
}

bool magenta(const std::uint8_t* p) {
    return p[2] > 200 && p[1] < 60 && p[0] > 200;
}

// Where the window shows a host's picture: the box around its magenta
// frame, when there is one of a plausible size.
std::optional<Rect> picture_in(const ScreenImage& image) {
    std::uint32_t x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (!magenta(pixel(image, x, y))) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    if (x1 < x0 + 100 || y1 < y0 + 60) return std::nullopt;
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The share of the picture's pixels in the window that no nearby pixel of
// the host's screen explains: each window pixel, mapped back to the host's
// screen, must lie within the colour range of the 5x5 host pixels around
// that point (scaling blends neighbours), give or take a little.
double mismatch(const ScreenImage& window, const Rect& at, const ScreenImage& host) {
    constexpr int kSlack = 24;
    std::uint64_t bad = 0;
    for (std::uint32_t y = at.y; y < at.y + at.height; ++y) {
        for (std::uint32_t x = at.x; x < at.x + at.width; ++x) {
            const double hx = (x - at.x + 0.5) * host.width / at.width;
            const double hy = (y - at.y + 0.5) * host.height / at.height;
            const int cx = static_cast<int>(hx), cy = static_cast<int>(hy);
            int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = -2; dx <= 2; ++dx) {
                    const int sx = std::clamp(cx + dx, 0, int(host.width) - 1);
                    const int sy = std::clamp(cy + dy, 0, int(host.height) - 1);
                    const auto* p = pixel(host, std::uint32_t(sx), std::uint32_t(sy));
                    for (int c = 0; c < 3; ++c) {
                        lo[c] = std::min(lo[c], int(p[c]));
                        hi[c] = std::max(hi[c], int(p[c]));
                    }
                }
            }
            const auto* w = pixel(window, x, y);
            for (int c = 0; c < 3; ++c) {
                if (w[c] + kSlack < lo[c] || w[c] > hi[c] + kSlack) {
                    ++bad;
                    break;
                }
            }
        }
    }
    return double(bad) / (double(at.width) * at.height);
}

// An Xvnc whose screen carries the pattern of `seed`.
struct Host {
    Host(std::vector<std::string> security, std::uint32_t seed)
        : server(std::move(security), kHostWidth, kHostHeight) {
        if (!server.ready()) return;
        painter = std::make_unique<vnc_test::XPainter>(
            server.display(), kHostWidth, kHostHeight,
            [seed](int, std::uint32_t x, std::uint32_t y) { return host_colour(seed, x, y); }, 1);
        if (painter->ok()) painter->show(0);
    }
    bool ready() const { return server.ready() && painter && painter->ok(); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string log() const { return read_file(server.log()); }
    std::size_t closed_connections() const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find("Connections: closed"); at != std::string::npos;
             at = text.find("Connections: closed", at + 1))
            ++n;
        return n;
    }

    vnc_test::Xvnc server;
    std::unique_ptr<vnc_test::XPainter> painter;
};

// The characters of the key presses xev printed, in order.
std::string pressed_characters(const std::string& xev) {
    std::string out;
    for (auto at = xev.find("KeyPress event"); at != std::string::npos;
         at = xev.find("KeyPress event", at + 1)) {
        const auto sym = xev.find("(keysym 0x", at);
        if (sym == std::string::npos) break;
        const auto comma = xev.find(", ", sym);
        const auto close = xev.find(')', comma);
        if (comma == std::string::npos || close == std::string::npos) break;
        const std::string name = xev.substr(comma + 2, close - comma - 2);
        if (name.size() == 1) out += name;
    }
    return out;
}

class VncFromTheWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sh", "env", "timeout", "xvfb-run", "Xvnc", "vncpasswd", "xdotool",
                              "xev", "xclip", "xwd"}) {
            VC_REQUIRE_PROGRAM(p);
        }
    }

    // Polls the program's screen until `wanted` holds for it (bounded).
    std::optional<ScreenImage> screen_until(RunningProgram& program,
                                            const std::function<bool(const ScreenImage&)>& wanted,
                                            std::chrono::milliseconds limit = 60s) {
        std::optional<ScreenImage> shot;
        const bool ok = poll_until(
            [&] {
                shot = program.capture();
                return shot && wanted(*shot);
            },
            limit);
        return ok ? shot : std::nullopt;
    }

    // Until the window's picture matches the host's own screen; the
    // picture's place in the window.
    std::optional<Rect> picture_matching(RunningProgram& program, const Host& host) {
        const auto root = test_support::capture_root(host.server.display());
        if (!root) return std::nullopt;
        std::optional<Rect> found;
        double last = 1.0;
        std::optional<ScreenImage> seen;
        const auto shot = screen_until(program, [&](const ScreenImage& s) {
            found = picture_in(s);
            last = found ? mismatch(s, *found, *root) : 1.0;
            seen = s;
            return found && last < 0.01;
        });
        if (!shot) {
            // What the window showed last, for a person to look at.
            if (seen) save_screenshot(*seen, "mismatched");
            ADD_FAILURE() << "the window never showed the host's screen; mismatch " << last
                          << (found ? "" : " (no picture found)");
            return std::nullopt;
        }
        return found;
    }

    // Until the sign-in card is on screen: its Sign In button is the one
    // large patch of the accent colour.
    bool sign_in_card_shown(RunningProgram& program) {
        return screen_until(program,
                            [](const ScreenImage& s) {
                                std::size_t accent = 0;
                                for (std::size_t i = 0; i < s.bgrx.size(); i += 4) {
                                    const int b = s.bgrx[i], g = s.bgrx[i + 1], r = s.bgrx[i + 2];
                                    if (b > 180 && r < 130 && g < 130 && b - r > 80) ++accent;
                                }
                                return accent > 800;
                            })
            .has_value();
    }

    static bool logged(const RunningProgram& program, const std::string& line,
                       std::size_t times = 1) {
        return poll_until([&] { return count_of(program.err(), line) >= times; });
    }
};

TEST_F(VncFromTheWindow, SignInSeeControlCopyTwoTabsAndClose) {
    TempFolder dir;
    const std::string password = "vellic4st";
    const std::string file = vnc_test::Xvnc::password_file(dir.path() / "host", password);
    ASSERT_FALSE(file.empty()) << "vncpasswd failed";
    Host first({"-SecurityTypes", "VncAuth", "-PasswordFile", file}, 1);
    ASSERT_TRUE(first.ready()) << first.log();
    Host second({"-SecurityTypes", "None"}, 2);
    ASSERT_TRUE(second.ready()) << second.log();

    RunningProgram::Options options;
    options.server_args = "-screen 0 1280x800x24";
    RunningProgram program(VELLICAST_PROGRAM, dir, {"HOME=" + quiet_home(dir).string()}, options);
    ASSERT_TRUE(program.wait_until_shown()) << program.err();
    const std::string window = program.window_id();
    ASSERT_FALSE(window.empty()) << program.err();
    auto key = [&](const std::string& keys) {
        ASSERT_EQ(program.run_on_display("xdotool key --clearmodifiers " + keys), 0) << keys;
    };
    auto type = [&](const std::string& text) {
        ASSERT_EQ(
            program.run_on_display("xdotool type --delay 40 " + vellicast::testing::quoted(text)),
            0)
            << text;
    };
    auto pointer_to = [&](std::uint32_t x, std::uint32_t y) {
        ASSERT_EQ(program.run_on_display("xdotool mousemove " + std::to_string(x) + " " +
                                         std::to_string(y)),
                  0);
    };
    ASSERT_EQ(program.run_on_display("xdotool windowfocus --sync " + window), 0);

    // The address typed into the sidebar's search field opens a tab whose
    // sign-in card asks for the VNC password. A wrong one is refused and the
    // card asks again.
    key("ctrl+k");
    type(first.endpoint());
    key("Return");
    ASSERT_TRUE(logged(program, "waiting for sign-in kind=\"VncPassword\"")) << program.err();
    ASSERT_TRUE(sign_in_card_shown(program)) << program.err();
    if (const auto shot = program.capture()) save_screenshot(*shot, "sign-in");
    type("wrong");
    key("Return");
    ASSERT_TRUE(logged(program, "after_rejection=true")) << program.err();
    ASSERT_TRUE(sign_in_card_shown(program)) << program.err();
    key("ctrl+a");
    type(password);
    key("Return");
    ASSERT_TRUE(logged(program, "session established security=\"ClassicVncAuthentication\""))
        << program.err();

    // The session area shows the host's screen, scaled to fit.
    const auto picture = picture_matching(program, first);
    ASSERT_TRUE(picture);
    const Rect at = *picture;
    if (const auto shot = program.capture()) save_screenshot(*shot, "session");
    {
        // The comparison tells hosts apart: the other host's screen does not
        // pass for this one's.
        const auto shot = program.capture();
        const auto other = test_support::capture_root(second.server.display());
        ASSERT_TRUE(shot && other);
        EXPECT_GT(mismatch(*shot, at, *other), 0.2);
    }
    auto window_point = [&](std::uint32_t hx, std::uint32_t hy) {
        return std::pair{at.x + std::uint32_t((hx + 0.5) * at.width / kHostWidth),
                         at.y + std::uint32_t((hy + 0.5) * at.height / kHostHeight)};
    };

    // Pointer, buttons, keys and the wheel reach the host.
    Process events;
    const auto events_log = dir.path() / "xev.txt";
    ASSERT_TRUE(events.start({"xev", "-display", first.server.display(), "-root", "-event",
                              "keyboard", "-event", "button"},
                             events_log));
    // xev prints nothing until it sees an event: a key pressed on the
    // host itself shows that it listens.
    ASSERT_TRUE(poll_until(
        [&] {
            test_support::x_run(first.server.display(), "xdotool key Shift_R");
            return read_file(events_log).find("Shift_R") != std::string::npos;
        },
        30s))
        << "xev did not start";
    const auto [px, py] = window_point(200, 150);
    pointer_to(px, py);
    std::string location;
    EXPECT_TRUE(poll_until([&] {
        location = test_support::x_output(first.server.display(), "xdotool getmouselocation");
        int x = -1, y = -1;
        if (std::sscanf(location.c_str(), "x:%d y:%d", &x, &y) != 2) return false;
        return std::abs(x - 200) <= 1 && std::abs(y - 150) <= 1;
    })) << location;
    ASSERT_TRUE(logged(program, "session keyboard grab")) << program.err();
    ASSERT_EQ(program.run_on_display("xdotool click 1"), 0);
    EXPECT_TRUE(poll_until([&] {
        return read_file(events_log).find("button 1,") != std::string::npos;
    })) << read_file(events_log);
    type("vellicast");
    EXPECT_TRUE(poll_until([&] {
        return pressed_characters(read_file(events_log)) == "vellicast";
    })) << read_file(events_log);
    ASSERT_EQ(program.run_on_display("xdotool click 5 click 4"), 0);
    EXPECT_TRUE(poll_until([&] {
        const std::string text = read_file(events_log);
        const auto down = text.find("button 5,");
        return down != std::string::npos && text.find("button 4,", down) != std::string::npos;
    })) << read_file(events_log);

    // The clipboard both ways: the host's copy reaches the local clipboard,
    // and a local copy reaches the host's.
    const auto host_text = dir.path() / "host-clip.txt";
    write_file(host_text, "copied on the host \xE2\x9C\x93");
    Process host_clip;
    ASSERT_TRUE(host_clip.start({"env", "DISPLAY=" + first.server.display(), "xclip", "-quiet",
                                 "-selection", "clipboard", "-i", host_text.string()},
                                dir.path() / "host-clip.log"));
    std::string local;
    EXPECT_TRUE(poll_until([&] {
        local = program.on_display("timeout 5 xclip -o -selection clipboard");
        return local == read_file(host_text);
    })) << local;
    const auto local_text = dir.path() / "local-clip.txt";
    write_file(local_text, "copied here \xC3\xA9t\xC3\xA9");
    Process local_clip;
    std::istringstream env_words(program.display_env());
    std::vector<std::string> argv = {"env"};
    for (std::string word; env_words >> word;) {
        // display_env() quotes its values for the shell; env takes them bare.
        std::erase(word, '\'');
        argv.push_back(word);
    }
    for (const char* a : {"xclip", "-quiet", "-selection", "clipboard", "-i"}) argv.push_back(a);
    argv.push_back(local_text.string());
    ASSERT_TRUE(local_clip.start(argv, dir.path() / "local-clip.log"));
    std::string remote;
    EXPECT_TRUE(poll_until([&] {
        remote = test_support::x_output(first.server.display(),
                                        "timeout 5 xclip -o -selection clipboard");
        return remote == read_file(local_text);
    })) << remote;

    // A second tab to another host (no password there), from the sidebar
    // again: the pointer leaves the picture so that the window's keys are
    // the window's.
    pointer_to(at.x > 60 ? at.x - 50 : 10, at.y + at.height / 2);
    ASSERT_TRUE(logged(program, "session keyboard released")) << program.err();
    key("ctrl+k");
    type(second.endpoint());
    key("Return");
    ASSERT_TRUE(logged(program, "session established", 2)) << program.err();
    ASSERT_TRUE(picture_matching(program, second)) << "the second tab shows the second host";

    // Switching back shows the first host again; closing each tab ends its
    // connection on its host.
    key("ctrl+1");
    ASSERT_TRUE(picture_matching(program, first)) << "the first tab shows the first host again";
    EXPECT_EQ(first.closed_connections(), 1u) << "only the refused attempt ended";
    key("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return first.closed_connections() == 2; })) << first.log();
    ASSERT_TRUE(picture_matching(program, second)) << "the remaining tab is selected";
    key("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return second.closed_connections() == 1; })) << second.log();
    EXPECT_TRUE(screen_until(program, [](const ScreenImage& s) { return !picture_in(s); }))
        << "no picture once both tabs are closed";
    if (const auto shot = program.capture()) save_screenshot(*shot, "hosts");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
    EXPECT_EQ(program.err().find("ERROR"), std::string::npos) << program.err();
}

}  // namespace
