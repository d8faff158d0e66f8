// The real program against RDP servers, driven from outside its window as a
// person drives it (xdotool on the program's display): a typed address and
// a host added in the editor, the sign-in and certificate cards, the picture
// compared with the server's own screen, keys typed into it, the clipboard
// both ways, closing the tab, a host whose certificate changed, a host that
// offers only standard RDP security and one that draws only with surface
// commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "rdp_engine_testing/rdp_peers.hpp"
#include "rdp_engine_testing/weston_server.hpp"
#include "rdp_engine_testing/x_observer.hpp"
#include "support/grd_server.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "support/rdp_window.hpp"
#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "test_support/screen.hpp"

namespace {

using test_support::ScreenImage;
using vellicast::testing::Box;
using vellicast::testing::data_folder;
using vellicast::testing::find_colour;
using vellicast::testing::kBelowTabs;
using vellicast::testing::kMagenta;
using vellicast::testing::pixel;
using vellicast::testing::poll_until;
using vellicast::testing::quoted;
using vellicast::testing::read_file;
using vellicast::testing::Rgb;
using vellicast::testing::server_connections;
using vellicast::testing::TempFolder;
using namespace std::chrono_literals;

// The host editor's card: the white sheet over the dimmed window.
std::optional<Box> editor_card(const ScreenImage& window) {
    return find_colour(window, Rgb{0xff, 0xff, 0xff}, 0, kBelowTabs, 100000);
}

// The program, its screenshots beside the build's others.
class Person : public vellicast::testing::Person {
  public:
    Person(const TempFolder& dir, std::vector<std::string> env)
        : vellicast::testing::Person(
              VELLICAST_PROGRAM, dir, std::move(env),
              Options{"-screen 0 1280x800x24", VELLICAST_APP_SCREENSHOT_DIR, ""}) {}
};

void require_tools() {
    VC_REQUIRE_PROGRAM("sh");
    VC_REQUIRE_PROGRAM("env");
    VC_REQUIRE_PROGRAM("timeout");
    VC_REQUIRE_PROGRAM("xvfb-run");
    VC_REQUIRE_PROGRAM("xdotool");
    VC_REQUIRE_PROGRAM("xwd");
    VC_REQUIRE_PROGRAM("Xvfb");
}

class WindowShadow : public ::testing::Test {
  protected:
    void SetUp() override {
        require_tools();
        VC_REQUIRE_PROGRAM("freerdp-shadow-cli");
        VC_REQUIRE_PROGRAM("winpr-hash");
        display_ = std::make_unique<rdp_test::Display>();
        ASSERT_TRUE(display_->ready());
        observer_ = std::make_unique<rdp_test::XObserver>(display_->name());
        ASSERT_TRUE(observer_->ready());
        observer_->show_pattern();
        server_ = std::make_unique<rdp_test::ShadowServer>(display_->name(), "nla");
        ASSERT_TRUE(server_->ready()) << server_->log_tail();
    }

    // With H.264 the program offers the Graphics Pipeline's version 10, and
    // FreeRDP's shadow server draws the whole session in AVC444v2.
    std::vector<std::string> program_env() const { return {}; }

    std::unique_ptr<rdp_test::Display> display_;
    std::unique_ptr<rdp_test::XObserver> observer_;
    std::unique_ptr<rdp_test::ShadowServer> server_;
};

std::string typed_text(const std::vector<rdp_test::DisplayEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        if (e.kind == rdp_test::DisplayEvent::KeyDown) text += e.text;
    }
    return text;
}

bool clicked(const std::vector<rdp_test::DisplayEvent>& events) {
    for (const auto& e : events) {
        if (e.kind == rdp_test::DisplayEvent::ButtonDown && e.code == 1) return true;
    }
    return false;
}

TEST_F(WindowShadow, ATypedAddressSignsInShowsTheScreenTakesKeysAndCloses) {
    TempFolder dir;
    Person person(dir, program_env());
    ASSERT_TRUE(person.start()) << person.err();
    person.open_address("rdp://" + server_->address());
    ASSERT_TRUE(person.sign_in_and_accept_certificate("tester", "Secret123")) << person.err();

    double share = 0;
    ASSERT_TRUE(person.shows(display_->name(), &share)) << "shown " << share << "\n"
                                                        << person.err() << server_->log_tail();
    person.keep_screen("session");
    // The picture comes over the Graphics Pipeline's version 10. The server
    // draws classic bitmaps until its pipeline channel has confirmed the
    // capabilities, which comes after the activation: on a busy machine the
    // whole screen may be shown before that.
    EXPECT_TRUE(poll_until(
        [&] {
            return person.err().find("graphics pipeline capabilities set=\"10.0") !=
                   std::string::npos;
        },
        30s))
        << person.err();
    // What changes on the server follows in the window.
    observer_->show_pattern(1);
    EXPECT_TRUE(person.shows(display_->name(), &share)) << "shown " << share;

    // A click into the picture gives it the keyboard; what is typed there
    // reaches the server's display.
    const auto shot = person.screen();
    ASSERT_TRUE(shot);
    const auto picture = find_colour(*shot, kMagenta, 40, 0, 400);
    ASSERT_TRUE(picture);
    observer_->clear();
    person.click(picture->x(), picture->y());
    ASSERT_TRUE(observer_->wait_for(clicked, 20s));
    person.type("vell");
    EXPECT_TRUE(
        observer_->wait_for([](const auto& events) { return typed_text(events) == "vell"; }, 20s))
        << typed_text(observer_->events());

    // With the pointer out of the picture the window's keys are the
    // window's again: Ctrl+W closes the tab and its connection.
    // A connection closed earlier in the sign-in can still be counted on the
    // server's side for a moment under load; one, and only one, must remain.
    ASSERT_TRUE(poll_until([&] { return server_connections(server_->port()) == 1u; }, 30s))
        << server_connections(server_->port());
    person.move(picture->left - 60 > 0 ? picture->left - 60 : 10, picture->y());
    person.keys("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return server_connections(server_->port()) == 0; }, 20s));
    EXPECT_TRUE(poll_until(
        [&] {
            const auto after = person.screen();
            return after && !find_colour(*after, kMagenta, 40, 0, 400);
        },
        20s))
        << "the picture is gone with its tab";

    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

// The bookmark file of the one saved host.
std::string saved_host(const std::filesystem::path& home) {
    const auto folder = data_folder(home) / "bookmarks";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".json") return read_file(entry.path());
    }
    return {};
}

// The certificate fingerprint the saved host remembers ("" for none).
std::string remembered_fingerprint(const std::filesystem::path& home) {
    const std::string file = saved_host(home);
    const std::string key = "\"certificate_fingerprint\": \"";
    const auto at = file.find(key);
    if (at == std::string::npos) return {};
    const auto end = file.find('"', at + key.size());
    return file.substr(at + key.size(), end - at - key.size());
}

TEST_F(WindowShadow, AHostAddedInTheEditorRemembersItsCertificateAndAChangedOneIsAsked) {
    TempFolder dir;
    Person person(dir, program_env());
    ASSERT_TRUE(person.start()) << person.err();

    // Ctrl+N opens the editor with no field focused: a person clicks the
    // Name field (the first row below the editor's header), types, and goes
    // on from the keyboard: the protocol list, host, port, account; Return
    // saves.
    person.keys("ctrl+n");
    ASSERT_TRUE(poll_until([&] {
        return person.err().find("dialog=\"host editor\" open=true") != std::string::npos;
    })) << person.err();
    std::optional<Box> card;
    ASSERT_TRUE(poll_until([&] {
        const auto shot = person.screen();
        if (shot) card = editor_card(*shot);
        return card.has_value();
    }));
    person.click(card->left + card->width() * 3 / 5, card->top + 84);
    person.type("Shadow");
    person.keys("Tab Down");
    // The RDP rows make the editor taller; the next keys go to the fields
    // once they stand.
    ASSERT_TRUE(poll_until([&] {
        const auto shot = person.screen();
        const auto now = shot ? editor_card(*shot) : std::nullopt;
        return now && now->height() > card->height();
    })) << person.err();
    person.keys("Tab");
    person.type("127.0.0.1");
    person.keys("Tab ctrl+a");
    person.type(std::to_string(server_->port()));
    person.keys("Tab");
    person.type("tester");
    person.keys("Return");
    ASSERT_TRUE(poll_until([&] {
        return saved_host(person.home()).find("\"protocol\": \"rdp\"") != std::string::npos;
    })) << saved_host(person.home())
        << person.err();
    EXPECT_NE(saved_host(person.home()).find("\"port\": " + std::to_string(server_->port())),
              std::string::npos);
    EXPECT_EQ(remembered_fingerprint(person.home()), "");

    // The typed address opens the saved host: its account is filled in, the
    // password is asked, the certificate confirmed once and remembered.
    person.open_address("rdp://" + server_->address());
    ASSERT_TRUE(person.sign_in_and_accept_certificate("", "Secret123")) << person.err();
    ASSERT_TRUE(person.shows(display_->name())) << person.err() << server_->log_tail();
    ASSERT_TRUE(poll_until([&] { return !remembered_fingerprint(person.home()).empty(); }));
    const std::string first = remembered_fingerprint(person.home());
    auto close_tab = [&] {
        person.move(10, 400);
        person.keys("ctrl+w");
        return poll_until([&] { return server_connections(server_->port()) == 0; }, 20s);
    };
    ASSERT_TRUE(close_tab());

    // Opened again, the remembered certificate is trusted without a card.
    person.open_address("rdp://" + server_->address());
    ASSERT_TRUE(person.sign_in("", "Secret123")) << person.err();
    ASSERT_TRUE(person.shows(display_->name())) << "no certificate card" << person.err();
    ASSERT_TRUE(close_tab());

    // The server comes back on its port with a new certificate: the saved
    // host asks again, and once accepted remembers the new one.
    server_->stop();
    server_->forget_certificate();
    ASSERT_TRUE(server_->start(server_->port())) << server_->log_tail();
    person.open_address("rdp://" + server_->address());
    ASSERT_TRUE(person.sign_in_and_accept_certificate("", "Secret123", "changed-certificate"))
        << person.err();
    ASSERT_TRUE(person.shows(display_->name())) << person.err();
    EXPECT_TRUE(poll_until([&] {
        const std::string now = remembered_fingerprint(person.home());
        return !now.empty() && now != first;
    }));

    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

// xrdp in front of x11vnc: its clipboard channel, both ways. This x11vnc
// keeps the display's text in the root window's cut buffer (CUT_BUFFER0),
// so that is where the server's side is read and written; the program's
// side is its display's clipboard, as xclip sees it.
TEST(WindowXrdp, TextCopiedOnEitherSideReachesTheOther) {
    require_tools();
    VC_REQUIRE_PROGRAM("x11vnc");
    VC_REQUIRE_PROGRAM("xrdp");
    VC_REQUIRE_PROGRAM("xprop");
    VC_REQUIRE_PROGRAM("xclip");
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    rdp_test::XObserver observer(display.name());
    ASSERT_TRUE(observer.ready());
    observer.show_pattern();
    rdp_test::XrdpServer server(display.name());
    ASSERT_TRUE(server.ready()) << server.log_tail();

    TempFolder dir;
    Person person(dir, {});
    ASSERT_TRUE(person.start()) << person.err();
    person.open_address("rdp://" + server.address());
    // Any account: xrdp hands the session to the VNC server at once.
    ASSERT_TRUE(person.sign_in_and_accept_certificate("na", "na")) << person.err();
    ASSERT_TRUE(person.shows(display.name())) << person.err() << server.log_tail();

    // Copied in the program's display: the server's display has it.
    // xclip stays to serve the selection: nothing may wait for its output.
    person.run("sh -c " +
               quoted("printf 'from the window' | xclip -selection clipboard -i >/dev/null 2>&1"));
    EXPECT_TRUE(poll_until(
        [&] {
            return test_support::x_output(display.name(), "xprop -root CUT_BUFFER0")
                       .find("from the window") != std::string::npos;
        },
        30s))
        << person.err() << server.log_tail();

    // Copied on the server: the program's clipboard offers it.
    ASSERT_EQ(
        test_support::x_run(display.name(),
                            "xprop -root -format CUT_BUFFER0 8s -set CUT_BUFFER0 'from the host'"),
        0);
    EXPECT_TRUE(poll_until(
        [&] {
            return person.program().display_output("timeout 5 xclip -selection clipboard -o") ==
                   "from the host";
        },
        30s))
        << person.err() << server.log_tail();

    const std::string address = server.address();
    const auto port = std::uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
    ASSERT_TRUE(poll_until([&] { return server_connections(port) == 1u; }, 30s))
        << server_connections(port);
    person.move(10, 400);
    person.keys("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return server_connections(port) == 0; }, 20s));
    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

// gnome-remote-desktop headless in a namespace of the test's own, reached
// through a relay on loopback. Its desktop is a headless mutter with no
// client of the test's on it, so the window is checked for the desktop's
// picture over the Graphics Pipeline, not against a copy of the screen.
TEST(WindowGnomeRemoteDesktop, ASignInShowsTheDesktopAndClosingEndsTheConnection) {
    require_tools();
    if (const auto missing = vellicast::testing::GrdServer::missing()) VC_PEER_MISSING(*missing);
    vellicast::testing::GrdServer server(1280, 720);
    ASSERT_TRUE(server.ready()) << server.log_tail();

    TempFolder dir;
    Person person(dir, {});
    ASSERT_TRUE(person.start()) << person.err();
    person.open_address("rdp://" + server.address());
    ASSERT_TRUE(person.sign_in_and_accept_certificate(vellicast::testing::GrdServer::kUser,
                                                      vellicast::testing::GrdServer::kPassword))
        << person.err() << server.log_tail();
    ASSERT_TRUE(poll_until([&] {
        return person.err().find("graphics pipeline output width=") != std::string::npos;
    })) << person.err()
        << server.log_tail();
    // The desktop fills most of the session area in colours that are
    // neither the live area's black nor the window's own.
    EXPECT_TRUE(poll_until(
        [&] {
            const auto shot = person.screen();
            if (!shot) return false;
            int desktop = 0, asked = 0;
            for (int y = kBelowTabs + 40; y < int(shot->height) - 10; y += 16) {
                for (int x = 320; x < int(shot->width) - 10; x += 16) {
                    const Rgb c = pixel(*shot, x, y);
                    ++asked;
                    const bool black = c.r + c.g + c.b < 24;
                    const bool window_grey = std::abs(c.r - c.g) < 6 && std::abs(c.g - c.b) < 6;
                    if (!black && !window_grey) ++desktop;
                }
            }
            return desktop * 10 >= asked * 6;
        },
        60s))
        << person.err();
    person.keep_screen("gnome-remote-desktop");

    ASSERT_TRUE(poll_until([&] { return server_connections(server.port()) == 1u; }, 30s))
        << server_connections(server.port());
    person.move(10, 400);
    person.keys("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return server_connections(server.port()) == 0; }, 20s));
    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

// FreeRDP's shadow server with standard RDP security alone: before anything
// goes to it after the negotiation, the certificate card says that nothing
// on the connection would be protected. A typed address asks each time:
// Cancel ends the connection, Continue shows the screen.
TEST(WindowShadowStandardSecurity, ATypedAddressAsksEachTimeAndContinueShowsTheScreen) {
    require_tools();
    VC_REQUIRE_PROGRAM("freerdp-shadow-cli");
    VC_REQUIRE_PROGRAM("winpr-hash");
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    rdp_test::XObserver observer(display.name());
    ASSERT_TRUE(observer.ready());
    observer.show_pattern();
    rdp_test::ShadowServer server(display.name(), "rdp");
    ASSERT_TRUE(server.ready()) << server.log_tail();

    TempFolder dir;
    Person person(dir, {});
    ASSERT_TRUE(person.start()) << person.err();
    const std::string chosen = "the host chose standard RDP security";

    // Cancel, the card's other button, left of Continue.
    person.open_address("rdp://" + server.address());
    auto sign_in = person.sign_in("tester", "Secret123");
    ASSERT_TRUE(sign_in) << person.err();
    auto card = person.wait_for_card(sign_in);
    ASSERT_TRUE(card) << person.err() << server.log_tail();
    person.keep_screen("standard-security");
    person.click(card->left - 40, card->y());
    ASSERT_TRUE(poll_until([&] {
        return person.err().find("prompt=\"certificate\"") != std::string::npos;
    })) << person.err();
    EXPECT_TRUE(poll_until([&] { return server_connections(server.port()) == 0; }, 20s));
    EXPECT_EQ(person.err().find(chosen), std::string::npos) << person.err();
    person.move(10, 400);
    person.keys("ctrl+w");
    ASSERT_TRUE(poll_until([&] {
        const auto shot = person.screen();
        return shot && !vellicast::testing::primary_button(*shot);
    })) << "the tab is closed";

    // Opened again, it asks again; Continue goes on to the picture.
    person.open_address("rdp://" + server.address());
    ASSERT_TRUE(person.sign_in_and_accept_certificate("tester", "Secret123")) << person.err();
    ASSERT_TRUE(person.shows(display.name())) << person.err() << server.log_tail();
    EXPECT_NE(person.err().find(chosen), std::string::npos) << person.err();

    person.move(10, 400);
    person.keys("ctrl+w");
    EXPECT_TRUE(poll_until([&] { return server_connections(server.port()) == 0; }, 20s));
    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

// Weston's RDP backend draws only with surface commands, which the program
// neither asks for nor draws: once connected, the tab says so on its status
// line instead of showing a black picture.
TEST(WindowWeston, AHostThatDrawsOnlyWithSurfaceCommandsIsSaidToShowNothing) {
    require_tools();
    VC_REQUIRE_PROGRAM("weston");
    VC_REQUIRE_PROGRAM("winpr-makecert");
    rdp_test::WestonServer server(1024, 768);
    ASSERT_TRUE(server.ready()) << server.log_tail();

    TempFolder dir;
    Person person(dir, {});
    ASSERT_TRUE(person.start()) << person.err();
    person.open_address("rdp://" + server.address());
    // Any account: weston takes every sign-in.
    ASSERT_TRUE(person.sign_in_and_accept_certificate("na", "na")) << person.err();
    ASSERT_TRUE(poll_until(
        [&] {
            return person.err().find("ignoring surface commands this client did not advertise") !=
                   std::string::npos;
        },
        60s))
        << person.err() << server.log_tail();
    // No picture: the session area keeps the window's own colours, with the
    // status line's text in the middle.
    std::optional<ScreenImage> shot;
    EXPECT_TRUE(poll_until([&] {
        shot = person.screen();
        return shot && !find_colour(*shot, Rgb{0, 0, 0}, 8, kBelowTabs, 20000);
    })) << "a black picture is shown";
    ASSERT_TRUE(shot);
    int dark = 0;
    const int middle = int(shot->height) / 2;
    for (int y = middle - 30; y < middle + 30; ++y) {
        for (int x = 320; x < int(shot->width); ++x) {
            const Rgb c = pixel(*shot, x, y);
            if (c.r + c.g + c.b < 3 * 160) ++dark;
        }
    }
    EXPECT_GT(dark, 100) << "no status line";
    person.keep_screen("surface-commands-only");

    person.move(10, 400);
    person.keys("ctrl+w");
    person.program().signal(SIGTERM);
    EXPECT_EQ(person.program().wait(), 0) << person.err();
}

}  // namespace
