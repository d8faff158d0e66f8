// The Tab cycle of each state of the window as a screen reader user meets
// it: from where the focus is as the state appears, Tab visits these
// controls in this order and comes back to the first; each stop is told by
// the name assistive technology gets for it. The start (no session), a
// session with its toolbar, the host editor's VNC and RDP forms, the
// settings, and each card over a session. A picture of each state as it
// appears shows where the focus ring starts.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QImage>

#include <functional>
#include <string>
#include <vector>

#include "vellicast_ui/codes.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

TabData card_tab(codes::PromptCode prompt) {
    TabData t = live_tab("office.example.org");
    t.prompt = static_cast<int>(prompt);
    t.prompt_host = QStringLiteral("office.example.org");
    return t;
}

class WindowTabCycle : public WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        prepare();
    }

    // A fresh window over two saved hosts, no session, no sheet.
    void prepare() {
        tabs_.set_rows({});
        editor_.replace_rows({});
        make(i18n::Language::English);
        globals().theme.set_reduced_motion(true);
        rows_.set_rows({host_row("b:office", "Office Mac", "office.example.org"),
                        host_row("b:studio", "Studio", "studio.example.org")});
        globals().hosts.write_rows(&rows_);
        globals().hosts.write_selected_key(QStringLiteral("b:office"));
        settle();
        (void)window()->grabWindow();  // lays out the rows
    }

    // What a reader is told of the focused control: its accessible name,
    // or, when it has none, what it is.
    std::string stop_name() {
        QQuickItem* f = window()->activeFocusItem();
        if (f == nullptr) return "(nothing)";
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f);
        const QString name = a != nullptr ? a->text(QAccessible::Name) : QString();
        if (!name.isEmpty()) return name.toStdString();
        return "(unnamed " + std::string(f->metaObject()->className()) + " " +
               f->objectName().toStdString() + ")";
    }

    // The stops from where the focus is round to it again (at most `limit`);
    // the first is where the state put the focus.
    std::vector<std::string> cycle(std::size_t limit = 60) {
        QQuickItem* first = window()->activeFocusItem();
        std::vector<std::string> seen = {stop_name()};
        for (std::size_t i = 0; i < limit; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            settle();
            if (window()->activeFocusItem() == first) return seen;
            seen.push_back(stop_name());
        }
        seen.push_back("(no way back)");
        return seen;
    }

    // The new host's editor with the protocol's port filled in, so that
    // Save takes the focus too.
    void open_complete_host_editor(int protocol) {
        globals().hosts.write_port(protocol == 0 ? QStringLiteral("5900") : QStringLiteral("3389"));
        open_new_host_editor(protocol);
        (void)window()->grabWindow();
        settle();
    }

    void show_tabs(std::vector<TabData> rows) {
        facade().state().set_windows_client(true);
        tabs_.set_rows(std::move(rows));
        facade().state().set_current_tab(0);
        settle();
        (void)window()->grabWindow();
        settle();
    }

    HostRowModel rows_;
};

using Stops = std::vector<std::string>;

Stops operator+(Stops a, const Stops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sidebar from its search field, the host list one stop (on its
// selected row), and the title bar's buttons before the tabs.
const Stops kSidebar = {"Search or IP",   "New Host", "Settings", "All",
                        "Saved",          "Nearby",   "Online",   "Office Mac",
                        "Toggle Sidebar", "Main Menu"};
const Stops kCaptions = {"Full screen", "Minimize", "Maximize", "Close"};
// The session's toolbar: its handle (named by the session), then its buttons.
const Stops kToolbar = {"office.example.org", "Pin", "Quality", "Curtain", "Control", "View",
                        "Statistics"};
// A card over the one tab: past its controls, the rest of the window.
const Stops kAroundACard =
    kToolbar + kSidebar + Stops{"office.example.org", "Close Tab"} + kCaptions;

TEST_F(WindowTabCycle, EachStateHasItsStopsInReadingOrder) {
    struct State {
        const char* name;
        std::function<void()> enter;
        std::vector<std::string> stops;
    };
    const std::vector<State> states = {
        {"start", [] {}, kSidebar},
        {"session",
         [this] {
             show_tabs({live_tab("office.example.org"), tab("studio.example.org")});
         },
         kSidebar + Stops{"office.example.org", "Close Tab", "studio.example.org", "Close Tab"} +
             kCaptions + kToolbar},
        // A sheet keeps Tab on its own controls: its first field, round to
        // the buttons of its header.
        {"editor, VNC",
         [this] { open_complete_host_editor(0); },
         {"Name", "Protocol", "Host", "Port", "Account", "Password", "Session", "High performance",
          "Keep other viewers connected", "Start view only", "Clipboard", "Reconnect automatically",
          "Cancel", "Save"}},
        {"editor, RDP",
         [this] { open_complete_host_editor(1); },
         {"Name",
          "Protocol",
          "Host",
          "Port",
          "Account",
          "Password",
          "Resolution",
          "Scale",
          "Colours",
          "Desktop background",
          "Font smoothing",
          "Visual styles",
          "Desktop composition",
          "Window contents while dragging",
          "Menu and window animation",
          "Play",
          "Start",
          "Folder",
          "Clipboard",
          "Reconnect automatically",
          "Cancel",
          "Save"}},
        {"settings",
         [this] {
             globals().hosts.write_settings_open(true);
             settle();
         },
         {"Done", "Browse the local network for Macs and Windows PCs", "Verbose logging",
          "Show folder", "Use H.264 for High Performance video"}},
        {"sign-in card",
         [this] {
             TabData c = card_tab(codes::PromptCode::SignIn);
             c.sign_in_method = static_cast<int>(codes::SignInMethod::VncPassword);
             c.offers_password = true;
             c.sign_in_detail = QStringLiteral("Screen and clipboard not encrypted");
             show_tabs({c});
         },
         Stops{"Password", "Cancel", "Sign In"} + kAroundACard},
        {"join choice card",
         [this] {
             TabData c = card_tab(codes::PromptCode::JoinChoice);
             c.choice_host = QStringLiteral("office.example.org");
             c.offers_virtual_display = true;
             c.offers_share_asking = true;
             show_tabs({c});
         },
         Stops{"New virtual display — their screen stays untouched", "Cancel", "Join"} +
             kAroundACard},
        {"certificate card",
         [this] {
             TabData c = card_tab(codes::PromptCode::Certificate);
             c.certificate_host = QStringLiteral("office.example.org");
             c.new_fingerprint = QStringLiteral("AB:CD:EF:01:23:45:67:89");
             show_tabs({c});
         },
         Stops{"Cancel", "Continue"} + kAroundACard},
        {"failure card",
         [this] {
             TabData c = card_tab(codes::PromptCode::Failure);
             c.failure_kind = 3;
             c.failure_code = 2;
             show_tabs({c});
         },
         Stops{"Reconnect"} + kAroundACard + Stops{"Close Tab"}},
        {"save card",
         [this] {
             TabData c = card_tab(codes::PromptCode::SaveFiles);
             c.save_folder = QStringLiteral("/home/user/Downloads");
             c.drag_item_count = 3;
             show_tabs({c});
         },
         Stops{"Save to “/home/user/Downloads”"} + kAroundACard +
             Stops{"Cancel", "Choose folder…"}},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        prepare();
        state.enter();
        // Where the focus starts, for a person to look at:
        // screenshots/tab-cycle-<state>.png.
        QString file = QString::fromLatin1(state.name);
        file.replace(QLatin1String(", "), QLatin1String("-")).replace(' ', '-');
        const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        (void)window()->grabWindow();
        settle();
        EXPECT_TRUE(window()->grabWindow().save(dir + "/tab-cycle-" + file + ".png"));
        EXPECT_EQ(cycle(), state.stops);
    }
}

}  // namespace
