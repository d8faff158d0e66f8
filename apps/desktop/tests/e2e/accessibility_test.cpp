// The real program as a screen reader meets it: under xvfb-run, with a
// private session bus whose only service is the accessibility bus (AT-SPI's
// own launcher), read from outside by an AT-SPI client (tools/a11y_tree.py).
// The window's controls are buttons named by their caption or glyph, each
// with a press action that works it, and Tab and Shift+Tab move the focus
// through them as xdotool presses the keys. With a client listening as a
// screen reader does, the host editor and the settings sheet are worked from
// the keyboard, every drop-down of both forms used and each sheet left every
// way the window offers, and the program lives on. In every state the tests
// reach (the start, the editor's VNC form with and without High Performance,
// its RDP form, the settings, and a live session against Xvnc with its
// failure and sign-in cards) no focusable control is left unnamed, and a
// password field tells the reader its name but nothing of what is typed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using vellicast::testing::command_output;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

const std::string kClient = std::string(VELLICAST_A11Y_CLIENT);

// One node of the tree as the client prints it.
struct Node {
    int depth = 0;
    std::string role, name, actions, states;
};

std::vector<Node> parse(const std::string& text) {
    std::vector<Node> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) f.push_back(field);
        if (f.size() < 2) continue;
        f.resize(5);
        Node n;
        n.depth = std::atoi(f[0].c_str());
        n.role = f[1];
        n.name = f[2];
        n.actions = f[3];
        n.states = f[4];
        out.push_back(n);
    }
    return out;
}

const Node* node(const std::vector<Node>& tree, const std::string& role, const std::string& name) {
    for (const Node& n : tree) {
        if (n.role == role && n.name == name) return &n;
    }
    return nullptr;
}

// The controls a reader lands on that it could not name: focusable nodes
// of a control's role with an empty name, each as "role at depth". (The
// toolkit calls every node focusable, labels too, so the role decides; a
// scroll bar is told by its role and orientation, as in other toolkits.)
std::vector<std::string> unnamed_controls(const std::vector<Node>& tree) {
    static const std::vector<std::string> kControls = {
        "push button", "toggle button", "check box", "radio button", "combo box",
        "text",        "password text", "entry",     "list",         "list item",
        "slider",      "spin button",   "menu item", "page tab",     "image",
        "canvas",      "tree item",     "link",      "table cell"};
    std::vector<std::string> out;
    for (const Node& n : tree) {
        if (!n.name.empty() || n.states.find("focusable") == std::string::npos) continue;
        if (std::find(kControls.begin(), kControls.end(), n.role) != kControls.end())
            out.push_back(n.role + " at depth " + std::to_string(n.depth));
    }
    return out;
}

class ScreenReader : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sh", "env", "xvfb-run", "Xvfb", "xdotool", "dbus-daemon"})
            VC_REQUIRE_PROGRAM(p);
        // The client's usage line says that Python and its AT-SPI binding are there.
        if (test_support::run_to_end({kClient}) != 2 ||
            !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
            VC_PEER_MISSING("AT-SPI (at-spi2-core, python3-pyatspi)");
        }
        start_bus();
    }

    // A session bus that can start the accessibility bus and nothing else;
    // without DISPLAY, so that the launcher leaves every X server alone, and
    // with a runtime folder of the test's own for the accessibility bus's
    // socket (else the launcher puts it in the home's cache).
    void start_bus() {
        const auto runtime = dir_.path() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const auto services = dir_.path() / "services";
        std::filesystem::create_directories(services);
        write_file(services / "org.a11y.Bus.service",
                   "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n");
        const auto config = dir_.path() / "bus.conf";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                       dir_.path().string() + "</listen>\n  <servicedir>" + services.string() +
                       "</servicedir>\n  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                       "  </policy>\n</busconfig>\n");
        ASSERT_TRUE(bus_.start(
            {"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime.string(), "dbus-daemon",
             "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"},
            dir_.path() / "bus.log", Process::ReadyPipe::Stdout));
        const auto address = bus_.read_line(test_support::kPeerStart);
        ASSERT_TRUE(address && !address->empty()) << test_support::tail_of(dir_.path() / "bus.log");
        address_ = *address;
    }

    void TearDown() override {
        program_.reset();
        // The launcher and the accessibility bus end with the session bus.
        bus_.stop();
    }

    void start_program() {
        RunningProgram::Options options;
        options.server_args = "-screen 0 1280x800x24";
        program_ = std::make_unique<RunningProgram>(
            VELLICAST_PROGRAM, dir_,
            std::vector<std::string>{"HOME=" + quiet_home(dir_).string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
            options);
        ASSERT_TRUE(program_->wait_until_shown()) << program_->err();
        const std::string window = program_->window_id();
        ASSERT_FALSE(window.empty()) << program_->err();
        ASSERT_EQ(program_->run_on_display("xdotool windowfocus --sync " + window), 0);
    }

    // The client against the session bus, away from every X display.
    std::string client(const std::string& args) {
        return command_output(
            "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=" + vellicast::testing::quoted(address_) +
            " " + vellicast::testing::quoted(kClient) + " " + args + " " +
            std::to_string(program_->pid()) + " 2>&1");
    }
    std::vector<Node> tree() { return parse(client("tree")); }

    // All the client learns of a node through its text and value.
    std::string told(const std::string& role, const std::string& name) {
        return command_output(
            "env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=" + vellicast::testing::quoted(address_) +
            " " + vellicast::testing::quoted(kClient) + " text " + std::to_string(program_->pid()) +
            " " + vellicast::testing::quoted(role) + " " + vellicast::testing::quoted(name) +
            " 2>&1");
    }

    // A reader listening as Orca does, writing every event it hears to
    // `log`; it hears the program from its start.
    void start_reader(Process& reader, const std::filesystem::path& log = {}) {
        std::vector<std::string> argv = {
            "env", "-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + address_, kClient, "listen"};
        if (!log.empty()) argv.push_back(log.string());
        ASSERT_TRUE(reader.start(argv, dir_.path() / "reader.log", Process::ReadyPipe::Stdout));
        ASSERT_TRUE(reader.read_line(30s)) << test_support::tail_of(dir_.path() / "reader.log");
    }

    // The tree once the window's sidebar is in it.
    std::vector<Node> tree_when(const std::string& role, const std::string& name) {
        std::vector<Node> t;
        poll_until(
            [&] {
                t = tree();
                return node(t, role, name) != nullptr;
            },
            30s);
        return t;
    }

    bool press(const std::string& role, const std::string& name) {
        const int status = test_support::run_to_end(
            {"env", "-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=" + address_, kClient, "press",
             std::to_string(program_->pid()), role, name});
        return status == 0;
    }

    std::string focused() {
        std::string out = client("focused");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Presses a key on the program's display; the focus it lands on.
    std::string after_key(const std::string& key, const std::string& expected) {
        EXPECT_EQ(program_->run_on_display("xdotool key --clearmodifiers " + key), 0);
        std::string now;
        poll_until(
            [&] {
                now = focused();
                return now == expected;
            },
            30s);
        return now;
    }

    // The program runs on (it is neither gone nor a zombie).
    bool alive() const {
        std::ifstream stat("/proc/" + std::to_string(program_->pid()) + "/stat");
        std::string pid, name, state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    }

    void key(const std::string& keys) {
        ASSERT_EQ(program_->run_on_display("xdotool key --clearmodifiers " + keys), 0) << keys;
    }

    // Presses Tab until the focus is on `target` ("role\tname"); each press
    // waits for the focus to move on.
    bool tab_to(const std::string& target) {
        std::string now = focused();
        for (int i = 0; i < 60 && now != target && alive(); ++i) {
            const std::string before = now;
            key("Tab");
            poll_until(
                [&] {
                    now = focused();
                    return now != before;
                },
                5s);
        }
        return now == target;
    }

    // Opens the drop-down from the keyboard, takes the next entry (or the
    // one above) and closes the list again with Return.
    void work_drop_down(const std::string& name, const char* step = "Down") {
        SCOPED_TRACE(name);
        ASSERT_TRUE(alive()) << program_->err();
        ASSERT_TRUE(tab_to("combo box\t" + name)) << focused();
        key("space");
        key(step);
        key("Return");
        // The list is closed: the focus is back on the drop-down.
        EXPECT_TRUE(poll_until([&] { return focused() == "combo box\t" + name; }, 10s))
            << focused();
        ASSERT_TRUE(alive()) << program_->err();
    }

    TempFolder dir_;
    Process bus_;
    std::string address_;
    std::unique_ptr<RunningProgram> program_;
};

TEST_F(ScreenReader, ButtonsAreNamedAndPressActionsWorkThem) {
    start_program();
    auto t = tree_when("push button", "New Host");
    for (const char* name : {"New Host", "Settings", "Toggle Sidebar", "Main Menu", "All", "Saved",
                             "Nearby", "Online"}) {
        const Node* n = node(t, "push button", name);
        ASSERT_NE(n, nullptr) << name << "\n" << client("tree");
        EXPECT_NE(n->actions.find("Press"), std::string::npos) << name << ": " << n->actions;
        EXPECT_NE(n->states.find("focusable"), std::string::npos) << name << ": " << n->states;
    }
    // No glyph is left an unnamed image.
    for (const Node& n : t) EXPECT_FALSE(n.role == "image" && n.name.empty()) << client("tree");

    // The gear's press action opens the settings, whose buttons press too.
    ASSERT_TRUE(press("push button", "Settings"));
    t = tree_when("push button", "Done");
    const Node* done = node(t, "push button", "Done");
    ASSERT_NE(done, nullptr) << client("tree");
    EXPECT_NE(done->actions.find("Press"), std::string::npos);
    ASSERT_NE(node(t, "push button", "Show folder"), nullptr) << client("tree");
    ASSERT_TRUE(press("push button", "Done"));
    EXPECT_TRUE(poll_until([&] { return node(tree(), "push button", "Done") == nullptr; }, 10s))
        << client("tree");
}

TEST_F(ScreenReader, TabAndShiftTabMoveTheFocusThroughTheControls) {
    start_program();
    (void)tree_when("push button", "New Host");
    // The search field holds the focus from the start.
    std::string start;
    poll_until(
        [&] {
            start = focused();
            return start == "text\tSearch or IP";
        },
        10s);
    EXPECT_EQ(start, "text\tSearch or IP");
    for (const char* next : {"push button\tNew Host", "push button\tSettings", "push button\tAll",
                             "push button\tSaved", "push button\tNearby", "push button\tOnline"}) {
        EXPECT_EQ(after_key("Tab", next), next);
    }
    for (const char* back : {"push button\tNearby", "push button\tSaved", "push button\tAll",
                             "push button\tSettings", "push button\tNew Host"}) {
        EXPECT_EQ(after_key("shift+Tab", back), back);
    }
    // Space on a reached button works it: the gear opens the settings.
    ASSERT_EQ(after_key("Tab", "push button\tSettings"), "push button\tSettings");
    ASSERT_EQ(program_->run_on_display("xdotool key --clearmodifiers space"), 0);
    EXPECT_NE(node(tree_when("push button", "Done"), "push button", "Done"), nullptr)
        << client("tree");
}

// A reader listens before the program starts and asks every reported
// element what it is, as Orca does. The host editor is worked through every
// drop-down of the VNC form, switched to RDP (the VNC form goes with its
// drop-downs), worked through every drop-down of the RDP form, and left: by
// Escape, by Cancel, by Escape with a list still open, by a click on the
// backdrop, and by opening the settings over it. The settings sheet is
// walked with Tab and left by Escape and by Done. The program lives on.
// Each way out is a test of its own: a whole pass through the editor takes
// a minute on a busy machine.
class ListeningReader : public ScreenReader, public ::testing::WithParamInterface<const char*> {
  protected:
    // In each state the reader meets no focusable control it cannot name.
    void walk(const char* state) {
        EXPECT_EQ(unnamed_controls(tree()), std::vector<std::string>{}) << state << "\n"
                                                                        << client("tree");
    }

    // Works the host editor through every drop-down; `walk_states` also
    // walks each of its forms and the High Performance resolution.
    void work_editor(bool walk_states) {
        key("ctrl+n");
        ASSERT_NE(node(tree_when("push button", "Save"), "push button", "Save"), nullptr);
        if (walk_states) {
            // A reader hears where the keyboard is as the sheet opens.
            EXPECT_TRUE(poll_until([&] { return focused() == "text\tName"; }, 20s)) << focused();
            walk("editor, VNC");
        }
        work_drop_down("Session");
        work_drop_down("Session", "Up");
        if (walk_states) {
            // The resolution of High Performance shows only while it is on.
            ASSERT_TRUE(tab_to("check box\tHigh performance")) << focused();
            key("space");
            work_drop_down("Resolution");
            work_drop_down("Resolution", "Down");  // a fixed size: its width and height
            EXPECT_TRUE(poll_until([&] { return node(tree(), "text", "Width") != nullptr; }, 20s))
                << client("tree");
            walk("editor, VNC, High Performance at a fixed size");
            work_drop_down("Resolution", "Up");
            ASSERT_TRUE(tab_to("check box\tHigh performance")) << focused();
            key("space");
        }
        work_drop_down("Protocol");  // to RDP
        if (walk_states) {
            EXPECT_TRUE(
                poll_until([&] { return node(tree(), "combo box", "Scale") != nullptr; }, 20s));
            walk("editor, RDP");
        }
        for (const char* name : {"Resolution", "Scale", "Colours", "Play"}) {
            work_drop_down(name);
            work_drop_down(name, "Up");
        }
    }

    // Opens the settings, walks them, rounds the sheet with Tab and leaves
    // it by `leave` ("Escape" or "Done").
    void work_settings(const std::string& leave) {
        SCOPED_TRACE(leave);
        key("ctrl+comma");
        ASSERT_NE(node(tree_when("push button", "Done"), "push button", "Done"), nullptr);
        EXPECT_TRUE(poll_until([&] { return focused() == "push button\tDone"; }, 20s)) << focused();
        walk("settings");
        // Round the sheet and past its start: Tab stays inside it.
        for (int i = 0; i < 12; ++i) {
            key("Tab");
            EXPECT_NE(focused(), "text\tSearch or IP") << i;
        }
        ASSERT_TRUE(alive()) << program_->err();
        if (leave == "Done") {
            ASSERT_TRUE(tab_to("push button\tDone")) << focused();
            key("space");
        } else {
            key("Escape");
        }
        EXPECT_TRUE(
            poll_until([&] { return node(tree(), "push button", "Done") == nullptr; }, 20s));
        ASSERT_TRUE(alive()) << program_->err();
    }

    // Leaves the host editor the way named.
    void leave_editor(const std::string& way) {
        if (way == "Escape") {
            key("Escape");
        } else if (way == "Cancel") {
            ASSERT_TRUE(tab_to("push button\tCancel")) << focused();
            key("space");
        } else if (way == "EscapeWithAListOpen") {
            ASSERT_TRUE(tab_to("combo box\tProtocol")) << focused();
            key("space");
            key("Escape");
            key("Escape");
        } else if (way == "Backdrop") {
            ASSERT_EQ(program_->run_on_display("xdotool mousemove 20 400 click 1"), 0);
        } else if (way == "Settings") {
            key("ctrl+comma");
        } else {
            FAIL() << "no way out named " << way;
        }
    }
};

TEST_P(ListeningReader, SurvivesEveryDropDownAndTheWayOutOfTheSheet) {
    const std::string way = GetParam();
    Process reader;
    start_reader(reader);
    start_program();
    (void)tree_when("push button", "New Host");

    if (way == "SettingsSheet") {
        for (const char* leave : {"Escape", "Done"}) work_settings(leave);
    } else {
        // The first way out also walks the states on its way.
        const bool walk_states = way == "Escape";
        if (walk_states) walk("start");
        ASSERT_TRUE(alive()) << program_->err();
        work_editor(walk_states);
        leave_editor(way);
        EXPECT_TRUE(poll_until([&] { return node(tree(), "push button", "Save") == nullptr; }, 20s))
            << client("tree");
        ASSERT_TRUE(alive()) << program_->err();
        if (node(tree(), "push button", "Done") != nullptr) key("Escape");
    }

    // The reader heard the program all along.
    std::string last;
    poll_until(
        [&] {
            if (auto line = reader.read_line(1s)) last = *line;
            return last != "events 0" && !last.empty();
        },
        30s);
    EXPECT_NE(last, "events 0") << test_support::tail_of(dir_.path() / "reader.log");
    EXPECT_TRUE(alive()) << program_->err();
    reader.stop();
}

INSTANTIATE_TEST_SUITE_P(WaysOut, ListeningReader,
                         ::testing::Values("Escape", "Cancel", "EscapeWithAListOpen", "Backdrop",
                                           "Settings", "SettingsSheet"),
                         [](const auto& info) { return std::string(info.param); });

// The host editor's password field reaches a listening reader named, in
// the password role, and tells it nothing of what is typed: not through its
// text or value, nor through the events the reader hears as the keys go in
// (the letters typed are ones no other text the reader hears has).
TEST_F(ScreenReader, APasswordFieldIsNamedAndTellsNothingOfWhatIsTyped) {
    const std::string secret = "ZQWKY";
    const auto heard = dir_.path() / "heard.txt";
    Process reader;
    start_reader(reader, heard);
    start_program();
    (void)tree_when("push button", "New Host");
    key("ctrl+n");
    ASSERT_NE(node(tree_when("push button", "Save"), "push button", "Save"), nullptr);
    ASSERT_TRUE(tab_to("password text\tPassword")) << focused() << "\n" << client("tree");
    ASSERT_EQ(program_->run_on_display("xdotool type --delay 60 " + secret), 0);
    // The reader hears the field change (the caret moves) as the keys go in.
    const auto from_the_field = [&] {
        std::vector<std::string> lines;
        std::istringstream text(read_file(heard));
        for (std::string line; std::getline(text, line);) {
            if (line.find("\tpassword text\t") != std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    EXPECT_TRUE(poll_until(
        [&] {
            const auto lines = from_the_field();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("text-caret-moved") != std::string::npos;
            });
        },
        30s))
        << read_file(heard);

    const auto now = tree();
    const Node* field = node(now, "password text", "Password");
    ASSERT_NE(field, nullptr) << client("tree");
    EXPECT_NE(field->states.find("focused"), std::string::npos) << field->states;
    const std::string learnt = told("password text", "Password");
    EXPECT_NE(learnt.find("characters 0"), std::string::npos) << learnt;
    for (const std::string& line : from_the_field()) {
        const std::string data = line.substr(line.rfind('\t') + 1);
        for (char c : secret) EXPECT_EQ(data.find(c), std::string::npos) << read_file(heard);
    }
    for (char c : secret) {
        EXPECT_EQ(learnt.find(c), std::string::npos) << learnt;
    }
    // Nowhere in the tree either (a name or a neighbour's text).
    EXPECT_EQ(client("tree").find(secret), std::string::npos);
    reader.stop();
}

// A port on loopback where nothing listens (bound once, then let go).
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
        port = ntohs(at.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// A live session's states as a reader meets them, against Xvnc: the failure
// card of a host that does not answer, the sign-in card of a host with a
// VNC password, and the session itself. Each card has the focus on its
// first control as it appears, and no state has a focusable control the
// reader cannot name.
TEST_F(ScreenReader, EveryStateOfALiveSessionIsNamedAndTheCardsTakeTheFocus) {
    for (const char* p : {"Xvnc", "vncpasswd"}) VC_REQUIRE_PROGRAM(p);
    const std::string file = vnc_test::Xvnc::password_file(dir_.path() / "host", "vellic4st");
    ASSERT_FALSE(file.empty()) << "vncpasswd failed";
    vnc_test::Xvnc host({"-SecurityTypes", "VncAuth", "-PasswordFile", file}, 320, 200);
    ASSERT_TRUE(host.ready()) << read_file(host.log());
    const std::uint16_t nowhere = closed_port();
    ASSERT_NE(nowhere, 0);

    start_program();
    (void)tree_when("push button", "New Host");
    const auto walk = [&](const char* state) {
        EXPECT_EQ(unnamed_controls(tree()), std::vector<std::string>{}) << state << "\n"
                                                                        << client("tree");
    };
    const auto open = [&](const std::string& address) {
        key("ctrl+k");
        ASSERT_EQ(program_->run_on_display("xdotool type --delay 40 " + address), 0);
        key("Return");
    };
    const auto focus_becomes = [&](const std::string& wanted) {
        std::string now;
        poll_until(
            [&] {
                now = focused();
                return now == wanted;
            },
            60s);
        return now;
    };

    // The failure card: on Reconnect, and Escape closes the tab.
    open("127.0.0.1:" + std::to_string(nowhere));
    EXPECT_EQ(focus_becomes("push button\tReconnect"), "push button\tReconnect")
        << program_->err() << "\n"
        << client("tree");
    ASSERT_NE(node(tree(), "push button", "Close Tab"), nullptr) << client("tree");
    walk("the failure card");
    key("Escape");
    EXPECT_TRUE(
        poll_until([&] { return node(tree(), "push button", "Close Tab") == nullptr; }, 20s))
        << client("tree");

    // The sign-in card: on its password field.
    open(host.address());
    std::string on;
    EXPECT_TRUE(poll_until(
        [&] {
            on = focused();
            return on.rfind("password text\t", 0) == 0;
        },
        60s))
        << on << "\n"
        << program_->err() << "\n"
        << client("tree");
    walk("the sign-in card");

    // The session: its picture is a named element.
    ASSERT_EQ(program_->run_on_display("xdotool type --delay 40 vellic4st"), 0);
    key("Return");
    EXPECT_TRUE(poll_until(
        [&] { return program_->err().find("session established") != std::string::npos; }, 60s))
        << program_->err();
    EXPECT_TRUE(poll_until(
        [&] {
            const auto t = tree();
            return std::any_of(t.begin(), t.end(), [](const Node& n) {
                return n.role == "image" && n.name.find("127.0.0.1") != std::string::npos;
            });
        },
        30s))
        << client("tree");
    walk("the session");
    EXPECT_TRUE(alive()) << program_->err();
}

}  // namespace
