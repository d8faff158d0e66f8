// The real program hears an RDP host: gnome-remote-desktop in a namespace of
// the test's own plays a two-tone sound in its session, and the program's
// sound output (SDL's disk driver, which writes what would reach the sound
// card into a file) carries both tones in their channels. On the way the
// first certificate of the host is asked about as one not seen before.

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/grd_server.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "test_support/screen.hpp"

namespace {

using vellicast::testing::GrdServer;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::quoted;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::TempFolder;
using namespace std::chrono_literals;

constexpr double kLeftHz = 440;
constexpr double kRightHz = 880;

// Three seconds of 48 kHz stereo: one tone on the left, its octave on the
// right, so that a swap or a mix of the channels shows.
void write_tones(const std::filesystem::path& path) {
    constexpr std::uint32_t kRate = 48000, kFrames = kRate * 3;
    std::vector<std::int16_t> samples;
    samples.reserve(kFrames * 2);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        samples.push_back(std::int16_t(12000 * std::sin(2 * M_PI * kLeftHz * t)));
        samples.push_back(std::int16_t(12000 * std::sin(2 * M_PI * kRightHz * t)));
    }
    auto u32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t bytes = kFrames * 4;
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + bytes) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(2) << u32(kRate) << u32(kRate * 4) << u16(4)
        << u16(16) << "data" << u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
}

struct Heard {
    std::size_t loud_windows = 0;
    double left_hz = 0, right_hz = 0;
};

// What the sound output played: how many tenth-of-a-second windows are loud
// on the left, and each channel's pitch from the median distance between
// its upward crossings. A crossing counts once the wave passed a band around
// zero, and the median ignores the long gaps and short steps that a busy
// machine puts into the stream.
Heard listen(const std::filesystem::path& raw, std::uint32_t rate) {
    const std::string bytes = read_file(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    const std::size_t window = rate / 10, frames = samples.size() / 2;
    Heard heard;
    for (std::size_t start = 0; start + window <= frames; start += window) {
        double energy = 0;
        for (std::size_t f = start; f < start + window; ++f)
            energy += double(samples[2 * f]) * samples[2 * f];
        if (std::sqrt(energy / double(window)) >= 3000) ++heard.loud_windows;
    }
    auto pitch = [&](std::size_t channel) {
        std::vector<double> periods;
        int side = 0;
        std::optional<std::size_t> last_up;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::int16_t v = samples[2 * f + channel];
            const int now = v > 1000 ? 1 : v < -1000 ? -1 : 0;
            if (now == 0) continue;
            if (side == -1 && now == 1) {
                if (last_up) periods.push_back(double(f - *last_up));
                last_up = f;
            }
            side = now;
        }
        if (periods.empty()) return 0.0;
        std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2),
                         periods.end());
        return double(rate) / periods[periods.size() / 2];
    };
    heard.left_hz = pitch(0);
    heard.right_hz = pitch(1);
    return heard;
}

// The program's primary button below its tab strip: the bounding box of the
// pixels in the theme's primary colour (a card has one such button).
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool operator==(const Box&) const = default;
};
std::optional<Box> primary_button(const test_support::ScreenImage& shot) {
    Box box;
    int count = 0;
    for (int y = 34; y < int(shot.height); ++y) {
        for (int x = 0; x < int(shot.width); ++x) {
            const std::uint8_t* p = &shot.bgrx[(std::size_t(y) * shot.width + std::size_t(x)) * 4];
            if (std::abs(p[2] - 0x5b) > 6 || std::abs(p[1] - 0x62) > 6 || std::abs(p[0] - 0xe8) > 6)
                continue;
            ++count;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x);
            box.bottom = std::max(box.bottom, y);
        }
    }
    if (count < 400) return std::nullopt;
    return box;
}

TEST(WindowRdpSound, TheHostsSoundReachesTheSoundOutputInItsChannels) {
    for (const char* program : {"sh", "env", "timeout", "xvfb-run", "xdotool", "xwd", "Xvfb"}) {
        VC_REQUIRE_PROGRAM(program);
    }
    if (const auto missing = GrdServer::missing()) VC_PEER_MISSING(*missing);
    if (const auto missing = GrdServer::missing_for_sound()) VC_PEER_MISSING(*missing);
    GrdServer server(1024, 768);
    ASSERT_TRUE(server.ready()) << server.log_tail();
    ASSERT_TRUE(server.add_sound_sink()) << server.log_tail();

    TempFolder dir;
    const auto sound_file = dir.path() / "heard.raw";
    const auto tones = dir.path() / "tones.wav";
    write_tones(tones);
    RunningProgram::Options options;
    options.server_args = "-screen 0 1280x800x24";
    options.log = "info,vellicast=debug,rdp_engine::session=debug";
    RunningProgram program(VELLICAST_PROGRAM, dir,
                           {"HOME=" + quiet_home(dir).string(), "SDL_AUDIODRIVER=disk",
                            "SDL_DISKAUDIOFILE=" + sound_file.string()},
                           options);
    ASSERT_TRUE(program.wait_until_shown()) << program.err();
    const std::string window = program.window_id();
    ASSERT_FALSE(window.empty());
    auto x = [&](const std::string& command) { program.on_display("xdotool " + command); };
    x("windowfocus --sync " + window);
    x("key ctrl+k");
    x("type --delay 40 " + quoted("rdp://" + server.address()));
    x("key Return");

    // The sign-in card takes the account from the keyboard; then the host's
    // first certificate is asked about, on a card of its own.
    std::optional<Box> sign_in;
    ASSERT_TRUE(poll_until([&] {
        const auto shot = program.capture();
        if (shot) sign_in = primary_button(*shot);
        return sign_in.has_value();
    })) << program.err();
    x("type --delay 40 " + quoted(GrdServer::kUser));
    x("key Return");
    x("type --delay 40 " + quoted(GrdServer::kPassword));
    x("key Return");
    ASSERT_TRUE(poll_until([&] {
        return program.err().find("state=\"AwaitingTrustDecision\"") != std::string::npos;
    })) << program.err()
        << server.log_tail();
    std::optional<Box> trust;
    ASSERT_TRUE(poll_until([&] {
        const auto shot = program.capture();
        if (shot) trust = primary_button(*shot);
        return trust && trust != sign_in;
    })) << program.err();
    if (const auto shot = program.capture()) {
        const QString folder = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        QImage(shot->bgrx.data(), int(shot->width), int(shot->height), int(shot->width * 4),
               QImage::Format_RGB32)
            .save(folder + "/window-rdp-first-certificate.png");
    }
    x("mousemove --window " + window + " " + std::to_string((trust->left + trust->right) / 2) +
      " " + std::to_string((trust->top + trust->bottom) / 2) + " click 1");
    ASSERT_TRUE(poll_until([&] {
        return program.err().find("state=\"Connected\"") != std::string::npos;
    })) << program.err()
        << server.log_tail();

    // The server streams its session's sound once it has a client for it;
    // the first play may start before the stream does, so it plays again
    // until the program opened an output and wrote a second of the tones.
    const std::regex format(R"(host sound sample_rate=(\d+) channels=(\d+))");
    std::smatch found;
    Heard heard;
    std::uint32_t rate = 0;
    for (int attempt = 0; attempt < 4 && heard.loud_windows < 10; ++attempt) {
        ASSERT_TRUE(server.play(tones)) << server.log_tail();
        // The format is logged when the program opens its output, which on
        // a busy machine may come a little after the play returned.
        std::string err;
        if (!poll_until(
                [&] {
                    err = program.err();
                    return std::regex_search(err, found, format);
                },
                15s))
            continue;
        rate = std::uint32_t(std::stoul(found[1]));
        ASSERT_EQ(found[2], "2") << "the host plays stereo";
        ASSERT_TRUE(rate == 44100 || rate == 48000) << rate;
        poll_until(
            [&] {
                heard = listen(sound_file, rate);
                return heard.loud_windows >= 10;
            },
            15s);
    }
    ASSERT_NE(rate, 0u) << "no sound format came\n" << program.err() << server.log_tail();
    EXPECT_GE(heard.loud_windows, 10u) << program.err();
    EXPECT_NEAR(heard.left_hz, kLeftHz, kLeftHz * 0.1);
    EXPECT_NEAR(heard.right_hz, kRightHz, kRightHz * 0.1);
    EXPECT_EQ(program.err().find("the host's sound has no output here"), std::string::npos);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

}  // namespace
