// Typing into a VNC session as xtigervncviewer types it. The real program
// (under xvfb-run) and xtigervncviewer (on an Xvfb of its own) each show
// their own TigerVNC Xvnc; both local X servers get the same physical key
// presses by keycode through XTEST, in the layouts us, de, fr, ru and
// "us,ru" with a group switch half way, and an X client on each host's
// display logs the keysyms of the key presses that arrive there. The two
// hosts must see the same keysyms. Then an xterm on each host takes a typed
// line with capitals and symbols.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "keyboard/linux_keys.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "test_support/xserver.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using vellicast::testing::count_of;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::quoted;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::TempFolder;

constexpr std::uint32_t kHostWidth = 640;
constexpr std::uint32_t kHostHeight = 400;
// F12 ends every sequence: once its keysym arrived, everything before it did.
constexpr std::uint32_t kF12 = 0xFFC9;
constexpr const char* kEnd = "96";

// X keycodes of the physical keys (evdev codes plus 8), by their US names.
namespace code {
constexpr const char *a = "38", *c = "54", *e = "26", *h = "43", *q = "24", *y = "29", *z = "52";
constexpr const char *d1 = "10", *d2 = "11", *d3 = "12", *d0 = "19";
constexpr const char *minus = "20", *equal = "21", *bracket_left = "34", *bracket_right = "35";
constexpr const char *semicolon = "47", *apostrophe = "48", *grave = "49", *backslash = "51";
constexpr const char *comma = "59", *period = "60", *slash = "61", *space = "65";
constexpr const char *caps = "66", *num_lock = "77", *kp7 = "79", *kp1 = "87", *kp2 = "88";
constexpr const char *kp_dot = "91", *kp_add = "86", *enter = "36", *backspace = "22";
constexpr const char *left = "113", *right = "114", *up = "111", *down = "116";
constexpr const char *shift_down = "+50", *shift_up = "-50", *altgr_down = "+108",
                     *altgr_up = "-108";
}  // namespace code

using Tokens = std::vector<std::string>;

void append(Tokens& to, const Tokens& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The keys every layout types: letters with and without Shift, digits and
// shifted digits, punctuation, Caps Lock on and off around letters, a dead
// key (in the layouts that have one there) then a letter, the keypad with
// NumLock on and off, Return, BackSpace and the arrows.
Tokens common_keys() {
    using namespace code;
    return {
        a,
        q,
        e,
        y,
        z,
        c,  // letters
        shift_down,
        a,
        h,
        shift_up,  // capitals
        d1,
        d2,
        d3,
        d0,
        shift_down,
        d1,
        d2,
        d0,
        shift_up,  // digits, shifted
        minus,
        equal,
        bracket_left,
        e,
        bracket_right,
        semicolon,
        apostrophe,
        grave,
        e,
        backslash,
        comma,
        period,
        slash,
        space,  // punctuation, dead keys
        shift_down,
        bracket_left,
        semicolon,
        comma,
        shift_up,  // shifted punctuation
        caps,
        a,
        h,
        shift_down,
        a,
        shift_up,
        caps,
        a,  // Caps Lock
        num_lock,
        kp1,
        kp2,
        kp7,
        kp_dot,
        kp_add,
        num_lock,  // NumLock on
        kp1,
        kp7,
        kp_dot,  // and off
        enter,
        backspace,
        left,
        right,
        up,
        down,
    };
}

// AltGr combinations, where the layout has AltGr.
Tokens altgr_keys() {
    using namespace code;
    return {altgr_down, q, e, d0, d2, altgr_up};
}

struct Layout {
    std::string name;  // setxkbmap arguments
    Tokens keys;
};

std::vector<Layout> layouts() {
    Tokens with_altgr = common_keys();
    append(with_altgr, altgr_keys());
    // Half in US, half in Russian: a group switch in the middle.
    Tokens switched = common_keys();
    switched.push_back("g1");
    append(switched, common_keys());
    switched.push_back("g0");
    return {
        {"us", common_keys()}, {"de", with_altgr},          {"fr", with_altgr},
        {"ru", common_keys()}, {"-layout us,ru", switched},
    };
}

std::string joined(const Tokens& tokens) {
    std::string out;
    for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
    return out;
}

// The keysyms of the presses in a log of `xkeys log`.
std::vector<std::uint32_t> pressed(const std::filesystem::path& log) {
    std::vector<std::uint32_t> out;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        unsigned long keysym = 0;
        if (std::sscanf(line.c_str(), "down 0x%lx", &keysym) == 1)
            out.push_back(static_cast<std::uint32_t>(keysym));
    }
    return out;
}

// One keysym for one character: a Unicode keysym (0x01000000 plus the
// character) and the older keysym of the same character are the same key.
bool same_key(std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    const auto ca = keyboard::linux_keys::keysym_character(a);
    return ca && ca == keyboard::linux_keys::keysym_character(b);
}

std::string hex(const std::vector<std::uint32_t>& keysyms) {
    std::ostringstream os;
    for (auto k : keysyms) os << std::hex << " 0x" << k;
    return os.str();
}

// An Xvnc with the keysym log (or a terminal) on its screen.
struct Host {
    Host() : server({"-SecurityTypes", "None"}, kHostWidth, kHostHeight) {}
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }
    // The log on a host whose keymap is the plain US one again: a VNC
    // server binds the keysyms it lacks to its few spare keycodes and keeps
    // them, so that one layout after another would run out of them.
    bool start_log(const std::filesystem::path& file) {
        if (test_support::x_run(server.display(), "setxkbmap -layout us") != 0) return false;
        log_file = file;
        std::filesystem::remove(file);
        if (!logger.start(
                {"env", "DISPLAY=" + server.display(), VELLICAST_XKEYS, "log", file.string()},
                file.string() + ".err"))
            return false;
        return poll_until([&] { return read_file(file).find("ready") != std::string::npos; }, 60s);
    }
    vnc_test::Xvnc server;
    Process logger;
    std::filesystem::path log_file;
};

class Typing : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sh", "env", "xvfb-run", "Xvfb", "Xvnc", "xtigervncviewer", "xdotool",
                              "setxkbmap", "xterm"})
            VC_REQUIRE_PROGRAM(p);
    }
};

TEST_F(Typing, TheHostGetsWhatXtigervncviewerSendsForTheSameKeys) {
    TempFolder dir;
    Host ours_host, theirs_host;
    ASSERT_TRUE(ours_host.server.ready()) << read_file(ours_host.server.log());
    ASSERT_TRUE(theirs_host.server.ready()) << read_file(theirs_host.server.log());

    // The program, connected from its own search field.
    RunningProgram::Options options;
    options.server_args = "-screen 0 1280x800x24";
    RunningProgram program(VELLICAST_PROGRAM, dir, {"HOME=" + quiet_home(dir).string()}, options);
    ASSERT_TRUE(program.wait_until_shown()) << program.err();
    const std::string window = program.window_id();
    ASSERT_FALSE(window.empty()) << program.err();
    ASSERT_EQ(program.run_on_display("xdotool windowfocus --sync " + window), 0);
    ASSERT_EQ(program.run_on_display("xdotool key --clearmodifiers ctrl+k"), 0);
    ASSERT_EQ(program.run_on_display("xdotool type --delay 30 " + ours_host.endpoint()), 0);
    ASSERT_EQ(program.run_on_display("xdotool key Return"), 0);
    ASSERT_TRUE(poll_until([&] { return count_of(program.err(), "session established") >= 1; }))
        << program.err();
    // The pointer onto the picture (the host's screen, shown one to one in
    // the session area): the keyboard is the session's.
    bool grabbed = false;
    for (const char* at : {"900 450", "800 400", "1000 500", "700 450"}) {
        ASSERT_EQ(program.run_on_display(std::string("xdotool mousemove ") + at), 0);
        if (poll_until([&] { return count_of(program.err(), "session keyboard grab") >= 1; },
                       10s)) {
            grabbed = true;
            break;
        }
    }
    ASSERT_TRUE(grabbed) << program.err();

    // xtigervncviewer on its own local X server.
    test_support::XServer local;
    ASSERT_TRUE(local.start());
    Process viewer;
    ASSERT_TRUE(viewer.start({"env", "DISPLAY=" + local.display(), "xtigervncviewer",
                              "-SecurityTypes", "None", "-AcceptClipboard=0", "-SendClipboard=0",
                              "-Shared", "127.0.0.1::" + std::to_string(theirs_host.server.port())},
                             dir.path() / "viewer.log"));
    std::string viewer_window;
    ASSERT_TRUE(poll_until(
        [&] {
            viewer_window =
                test_support::x_output(local.display(), "xdotool search --name TigerVNC");
            return !viewer_window.empty();
        },
        30s))
        << read_file(dir.path() / "viewer.log");
    viewer_window = viewer_window.substr(0, viewer_window.find('\n'));
    ASSERT_EQ(test_support::x_run(local.display(), "xdotool windowfocus --sync " + viewer_window),
              0);
    ASSERT_EQ(test_support::x_run(local.display(),
                                  "xdotool mousemove --window " + viewer_window + " 300 200"),
              0);

    auto on_ours = [&](const std::string& command) { return program.run_on_display(command); };
    auto on_theirs = [&](const std::string& command) {
        return test_support::x_run(local.display(), command);
    };
    // The same presses on both local servers at once.
    auto type_both = [&](const Tokens& tokens) {
        const std::string keys = std::string(VELLICAST_XKEYS) + " send " + joined(tokens);
        Process theirs;
        ASSERT_TRUE(theirs.start({"env", "DISPLAY=" + local.display(), "sh", "-c", keys},
                                 dir.path() / "send.log"));
        ASSERT_EQ(on_ours(keys), 0);
        ASSERT_TRUE(poll_until([&] { return !theirs.running(); }, 60s));
    };

    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        ASSERT_TRUE(ours_host.start_log(dir.path() / "ours.log"));
        ASSERT_TRUE(theirs_host.start_log(dir.path() / "theirs.log"));
        ASSERT_EQ(on_ours("setxkbmap " + layout.name), 0);
        ASSERT_EQ(on_theirs("setxkbmap " + layout.name), 0);
        // A key every host knows goes first: a VNC server's first key event
        // swaps its keymap in, and a keysym it binds on the fly before that
        // would be lost to the log.
        Tokens keys = {code::shift_down, code::shift_up, "s200"};
        append(keys, layout.keys);
        keys.push_back(kEnd);
        type_both(keys);
        const auto done = [](const std::filesystem::path& log) {
            const auto k = pressed(log);
            return !k.empty() && k.back() == kF12;
        };
        ASSERT_TRUE(poll_until([&] { return done(ours_host.log_file); }, 30s))
            << hex(pressed(ours_host.log_file)) << "\n"
            << program.err();
        ASSERT_TRUE(poll_until([&] { return done(theirs_host.log_file); }, 30s))
            << hex(pressed(theirs_host.log_file));
        const auto ours = pressed(ours_host.log_file);
        const auto theirs = pressed(theirs_host.log_file);
        bool same = ours.size() == theirs.size();
        for (std::size_t i = 0; same && i < ours.size(); ++i) same = same_key(ours[i], theirs[i]);
        EXPECT_TRUE(same) << "ours:  " << hex(ours) << "\ntheirs:" << hex(theirs);
        // Nothing is left pressed or locked for the next layout.
        ours_host.logger.stop();
        theirs_host.logger.stop();
    }

    // A line with capitals and symbols, as a terminal on each host shows it.
    ASSERT_EQ(on_ours("setxkbmap us"), 0);
    ASSERT_EQ(on_theirs("setxkbmap us"), 0);
    const std::string line = "echo Hello, Vellicast! [1] {2}";
    auto terminal = [&](Host& host, const std::filesystem::path& out, Process& term) {
        std::filesystem::remove(out);
        ASSERT_TRUE(term.start({"env", "DISPLAY=" + host.server.display(), "LANG=C.UTF-8", "xterm",
                                "-geometry", "120x40+0+0", "-e", "sh", "-c",
                                "IFS= read -r l; printf %s \"$l\" > " + quoted(out.string())},
                               out.string() + ".err"));
        ASSERT_TRUE(poll_until(
            [&] {
                return !test_support::x_output(host.server.display(),
                                               "xdotool search --onlyvisible --class xterm")
                            .empty();
            },
            20s));
    };
    Process our_term, their_term;
    terminal(ours_host, dir.path() / "ours.txt", our_term);
    terminal(theirs_host, dir.path() / "theirs.txt", their_term);
    // Typed on a US keyboard by keycode, as a person types it.
    using namespace code;
    const Tokens typed = {
        e,
        c,
        h,
        "32",
        space,
        shift_down,
        h,
        shift_up,
        e,
        "46",
        "46",
        "32",
        comma,
        space,
        shift_down,
        "55",
        shift_up,
        e,
        "46",
        "46",
        "31",
        c,
        a,
        "39",
        "28",
        shift_down,
        d1,
        shift_up,
        space,
        bracket_left,
        d1,
        bracket_right,
        space,
        shift_down,
        bracket_left,
        shift_up,
        d2,
        shift_down,
        bracket_right,
        shift_up,
        enter,
    };
    type_both(typed);
    EXPECT_TRUE(poll_until([&] { return read_file(dir.path() / "theirs.txt") == line; }, 20s))
        << "xtigervncviewer typed: " << read_file(dir.path() / "theirs.txt");
    EXPECT_TRUE(poll_until([&] { return read_file(dir.path() / "ours.txt") == line; }, 20s))
        << "the program typed: " << read_file(dir.path() / "ours.txt");

    viewer.stop();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

}  // namespace
