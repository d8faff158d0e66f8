// Typing into a VNC session as xtigervncviewer types it. The real program
// (under xvfb-run) and xtigervncviewer (on an Xvfb of its own) each show
// their own TigerVNC Xvnc; both local X servers get the same physical key
// presses by keycode through XTEST, in the layouts us, de, fr, ru and
// "us,ru" with a group switch half way, and an X client on each host's
// display logs the keysyms of the key presses that arrive there. The two
// hosts must see the same keysyms. Then an xterm on each host takes a typed
// line with capitals and symbols. A second test types the Russian alphabet
// on fresh hosts, whose few spare keycodes limit how many keysyms they can
// take: no fewer letters may arrive from the program than from the viewer.
#include <gtest/gtest.h>

#include <algorithm>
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
                     *altgr_up = "-108", *alt_down = "+64", *alt_up = "-64";
// The 33 keys of the Russian letters: ё, then the three rows of letters.
constexpr const char* russian_letters[] = {"49", "24", "25", "26", "27", "28", "29", "30", "31",
                                           "32", "33", "34", "35", "38", "39", "40", "41", "42",
                                           "43", "44", "45", "46", "47", "48", "52", "53", "54",
                                           "55", "56", "57", "58", "59", "60"};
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

// What Russian adds: the letters on punctuation keys with Shift, and the
// right Alt key, which is no AltGr there, held over letters.
Tokens russian_keys() {
    using namespace code;
    return {shift_down, grave, bracket_right, apostrophe, period, shift_up, altgr_down, q,
            e,          z,     altgr_up};
}

// The group switch as a person makes it: Alt, then Shift, let go in turn.
Tokens group_switch() {
    using namespace code;
    return {alt_down, shift_down, shift_up, alt_up};
}

struct Layout {
    std::string name;  // setxkbmap arguments
    Tokens keys;
};

std::vector<Layout> layouts() {
    Tokens with_altgr = common_keys();
    append(with_altgr, altgr_keys());
    Tokens russian = common_keys();
    append(russian, russian_keys());
    // Half in US, half in Russian: a group switch in the middle, and back.
    Tokens switched = common_keys();
    append(switched, group_switch());
    append(switched, russian);
    append(switched, group_switch());
    return {
        {"us", common_keys()},
        {"de", with_altgr},
        {"fr", with_altgr},
        {"ru", russian},
        {"-layout us,ru -option '' -option grp:alt_shift_toggle", switched},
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

// The program sends the left key's keysym for either key of a modifier
// pair (Shift, Control, Alt, Super); xtigervncviewer sends the side. The
// keysyms of a log with the right ones made left.
std::vector<std::uint32_t> one_sided(std::vector<std::uint32_t> keysyms) {
    for (auto& k : keysyms) {
        if (k == 0xFFE2 || k == 0xFFE4 || k == 0xFFEA || k == 0xFFEC) --k;
    }
    return keysyms;
}

// How many presses of `theirs` arrived from `ours` with the same keysym, in
// order (the longest common run, so that one lost press does not count
// against all after it).
std::size_t same_presses(const std::vector<std::uint32_t>& ours,
                         const std::vector<std::uint32_t>& theirs) {
    std::vector<std::size_t> row(theirs.size() + 1, 0);
    for (auto k : ours) {
        std::size_t diagonal = 0;
        for (std::size_t j = 1; j <= theirs.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = k == theirs[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row.back();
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
    // Until the F12 that ends every sequence arrived.
    bool wait_for_end() const {
        return poll_until(
            [&] {
                const auto k = pressed(log_file);
                return !k.empty() && k.back() == kF12;
            },
            30s);
    }
    vnc_test::Xvnc server;
    Process logger;
    std::filesystem::path log_file;
};

// The program connected to one host, xtigervncviewer to the other, each
// on its own local X server, with the keyboard.
class Typing : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sh", "env", "xvfb-run", "Xvfb", "Xvnc", "xtigervncviewer", "xdotool",
                              "setxkbmap", "xterm"})
            VC_REQUIRE_PROGRAM(p);
    }

    void connect() {
        ASSERT_TRUE(ours_host.server.ready()) << read_file(ours_host.server.log());
        ASSERT_TRUE(theirs_host.server.ready()) << read_file(theirs_host.server.log());

        // The program, connected from its own search field.
        RunningProgram::Options options;
        options.server_args = "-screen 0 1280x800x24";
        program.emplace(VELLICAST_PROGRAM, dir, std::vector{"HOME=" + quiet_home(dir).string()},
                        options);
        ASSERT_TRUE(program->wait_until_shown()) << program->err();
        const std::string window = program->window_id();
        ASSERT_FALSE(window.empty()) << program->err();
        ASSERT_EQ(on_ours("xdotool windowfocus --sync " + window), 0);
        ASSERT_EQ(on_ours("xdotool key --clearmodifiers ctrl+k"), 0);
        ASSERT_EQ(on_ours("xdotool type --delay 30 " + ours_host.endpoint()), 0);
        ASSERT_EQ(on_ours("xdotool key Return"), 0);
        ASSERT_TRUE(poll_until([&] {
            return count_of(program->err(), "session established") >= 1;
        })) << program->err();
        // The pointer onto the picture (the host's screen, shown one to one
        // in the session area): the keyboard is the session's.
        bool grabbed = false;
        for (const char* at : {"900 450", "800 400", "1000 500", "700 450"}) {
            ASSERT_EQ(on_ours(std::string("xdotool mousemove ") + at), 0);
            if (poll_until([&] { return count_of(program->err(), "session keyboard grab") >= 1; },
                           10s)) {
                grabbed = true;
                break;
            }
        }
        ASSERT_TRUE(grabbed) << program->err();

        // xtigervncviewer on its own local X server.
        ASSERT_TRUE(local.start());
        ASSERT_TRUE(
            viewer.start({"env", "DISPLAY=" + local.display(), "xtigervncviewer", "-SecurityTypes",
                          "None", "-AcceptClipboard=0", "-SendClipboard=0", "-Shared",
                          "127.0.0.1::" + std::to_string(theirs_host.server.port())},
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
        ASSERT_EQ(on_theirs("xdotool windowfocus --sync " + viewer_window), 0);
        ASSERT_EQ(on_theirs("xdotool mousemove --window " + viewer_window + " 300 200"), 0);
    }

    int on_ours(const std::string& command) { return program->run_on_display(command); }
    int on_theirs(const std::string& command) {
        return test_support::x_run(local.display(), command);
    }

    // Both local servers under one layout.
    void set_layout(const std::string& name) {
        ASSERT_EQ(on_ours("setxkbmap " + name), 0);
        ASSERT_EQ(on_theirs("setxkbmap " + name), 0);
    }

    // The same presses on both local servers at once.
    void type_both(const Tokens& tokens) {
        const std::string keys = std::string(VELLICAST_XKEYS) + " send " + joined(tokens);
        Process theirs;
        ASSERT_TRUE(theirs.start({"env", "DISPLAY=" + local.display(), "sh", "-c", keys},
                                 dir.path() / "send.log"));
        ASSERT_EQ(on_ours(keys), 0);
        ASSERT_TRUE(poll_until([&] { return !theirs.running(); }, 60s));
    }

    // The presses, after a key every host knows (a VNC server's first key
    // event swaps its keymap in, and a keysym it binds on the fly before
    // that would be lost to the log), and an F12 to end them, into a fresh
    // log on each host.
    void type_logged(const Tokens& tokens) {
        ASSERT_TRUE(ours_host.start_log(dir.path() / "ours.log"));
        ASSERT_TRUE(theirs_host.start_log(dir.path() / "theirs.log"));
        Tokens keys = {code::shift_down, code::shift_up, "s200"};
        append(keys, tokens);
        keys.push_back(kEnd);
        type_both(keys);
        ASSERT_TRUE(ours_host.wait_for_end()) << hex(pressed(ours_host.log_file)) << "\n"
                                              << read_file(ours_host.server.log()) << "\n"
                                              << program->err();
        ASSERT_TRUE(theirs_host.wait_for_end()) << hex(pressed(theirs_host.log_file)) << "\n"
                                                << read_file(theirs_host.server.log());
    }

    void finish() {
        viewer.stop();
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(), 0) << program->err();
    }

    TempFolder dir;
    Host ours_host, theirs_host;
    std::optional<RunningProgram> program;
    test_support::XServer local;
    Process viewer;
};

TEST_F(Typing, TheHostGetsWhatXtigervncviewerSendsForTheSameKeys) {
    ASSERT_NO_FATAL_FAILURE(connect());

    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        ASSERT_NO_FATAL_FAILURE(set_layout(layout.name));
        ASSERT_NO_FATAL_FAILURE(type_logged(layout.keys));
        const auto ours = pressed(ours_host.log_file);
        const auto theirs = pressed(theirs_host.log_file);
        std::printf(
            "%s: %zu of %zu presses give the host xtigervncviewer's keysym, %zu with the "
            "right modifiers as left ones\n",
            layout.name.c_str(), same_presses(ours, theirs), theirs.size(),
            same_presses(ours, one_sided(theirs)));
        EXPECT_EQ(ours, one_sided(theirs)) << "ours:  " << hex(ours) << "\ntheirs:" << hex(theirs);
        // Nothing is left pressed or locked for the next layout.
        ours_host.logger.stop();
        theirs_host.logger.stop();
    }

    // A line with capitals and symbols, as a terminal on each host shows it.
    ASSERT_NO_FATAL_FAILURE(set_layout("-option '' -layout us"));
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

    finish();
}

// The Russian alphabet, small then capital, on hosts that have bound no
// keysym of their own yet: every letter is a keysym their US keymap lacks.
TEST_F(Typing, NoFewerRussianLettersArriveThanFromXtigervncviewer) {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(set_layout("ru"));
    Tokens keys(std::begin(code::russian_letters), std::end(code::russian_letters));
    keys.push_back(code::shift_down);
    append(keys, Tokens(std::begin(code::russian_letters), std::end(code::russian_letters)));
    keys.push_back(code::shift_up);
    ASSERT_NO_FATAL_FAILURE(type_logged(keys));

    // The Cyrillic letters that arrived, in whichever keysym form.
    auto letters = [](const std::vector<std::uint32_t>& keysyms) {
        std::size_t n = 0;
        for (auto k : keysyms) {
            const auto c = keyboard::linux_keys::keysym_character(k);
            n += c && *c >= U'\u0400' && *c <= U'\u04FF' ? 1 : 0;
        }
        return n;
    };
    const auto ours = pressed(ours_host.log_file);
    const auto theirs = pressed(theirs_host.log_file);
    std::printf("Russian letters that arrived of 66: the program %zu, xtigervncviewer %zu\n",
                letters(ours), letters(theirs));
    EXPECT_GE(letters(ours), letters(theirs))
        << "ours:  " << hex(ours) << "\ntheirs:" << hex(theirs) << "\n"
        << read_file(ours_host.server.log());
    finish();
}

}  // namespace
