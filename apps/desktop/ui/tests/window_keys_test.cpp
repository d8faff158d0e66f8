// The window keys: the decision table, the key-to-character mapping of this
// platform, and the filter on a real window seeing presses before the focused
// text field.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "vellicast_ui/window_keys.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

KeyPress ctrl(char32_t key, bool shift = false, bool meta = false) {
    return KeyPress{key, true, shift, meta};
}

struct KeyCase {
    const char* name;
    KeyPress press;
    KeyContext context;
    KeyDecision expected;
};

KeyContext tabs(int current, int count) {
    KeyContext c;
    c.current_tab = current;
    c.tab_count = count;
    return c;
}

KeyContext overlays(bool updates, bool settings, int editor) {
    KeyContext c;
    c.updates_visible = updates;
    c.settings_open = settings;
    c.editor_rows = editor;
    return c;
}

KeyContext list_open(KeyContext c) {
    c.list_open = true;
    return c;
}

KeyContext mac(KeyContext c) {
    c.mac_client = true;
    return c;
}

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, Decides) {
    const KeyCase& k = GetParam();
    const KeyDecision d = decide_window_key(k.press, k.context);
    EXPECT_EQ(static_cast<int>(d.command), static_cast<int>(k.expected.command));
    EXPECT_EQ(d.tab, k.expected.tab);
}

using C = KeyCommand;

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTable,
    ::testing::Values(
        // Escape closes the top-most overlay, with any modifiers
        KeyCase{"esc_updates_first", {U'\x1b'}, overlays(true, true, 1), {C::CloseUpdates}},
        KeyCase{"esc_settings_next", {U'\x1b'}, overlays(false, true, 1), {C::CloseSettings}},
        KeyCase{"esc_editor_last", {U'\x1b'}, overlays(false, false, 1), {C::CancelEditor}},
        KeyCase{
            "esc_with_modifiers", ctrl(U'\x1b', true), overlays(true, false, 0), {C::CloseUpdates}},
        KeyCase{"esc_nothing_open", {U'\x1b'}, overlays(false, false, 0), {C::Pass}},
        KeyCase{"ctrl_esc_nothing_open", ctrl(U'\x1b'), overlays(false, false, 0), {C::Pass}},
        // an open drop-down list in the sheet takes its Escape first
        KeyCase{"esc_list_open", {U'\x1b'}, list_open(overlays(false, false, 1)), {C::Pass}},
        KeyCase{"ctrl_n_list_open", ctrl(U'n'), list_open(overlays(false, false, 1)), {C::NewHost}},
        // without the primary modifier everything passes
        KeyCase{"plain_s", {U's'}, {}, {C::Pass}},
        KeyCase{"plain_digit", {U'1'}, tabs(0, 3), {C::Pass}},
        KeyCase{"shift_meta_s", {U's', false, true, true}, {}, {C::Pass}},
        // the sidebar: the second modifier is Shift here, Meta in the other configuration
        KeyCase{"ctrl_s_passes", ctrl(U's'), {}, {C::Pass}},
        KeyCase{"ctrl_shift_s", ctrl(U's', true), {}, {C::ToggleSidebar}},
        KeyCase{"ctrl_meta_s_not_second", ctrl(U's', false, true), {}, {C::Pass}},
        KeyCase{"mac_ctrl_meta_s", ctrl(U's', false, true), mac({}), {C::ToggleSidebar}},
        KeyCase{"mac_ctrl_shift_s_passes", ctrl(U's', true), mac({}), {C::Pass}},
        // letters, any case (key_character gives lower case), Shift ignored
        KeyCase{"find", ctrl(U'k'), {}, {C::ShowAndSearch}},
        KeyCase{"find_shift", ctrl(U'k', true), {}, {C::ShowAndSearch}},
        KeyCase{"new_host", ctrl(U'n'), {}, {C::NewHost}},
        KeyCase{"edit_host", ctrl(U'e'), {}, {C::EditHost}},
        KeyCase{"settings_open", ctrl(U','), overlays(false, false, 0), {C::OpenSettings}},
        KeyCase{"settings_close", ctrl(U','), overlays(false, true, 0), {C::CloseSettings}},
        KeyCase{"close_tab", ctrl(U'w'), tabs(2, 3), {C::CloseTab, 2}},
        KeyCase{"close_tab_past_rows", ctrl(U'w'), tabs(5, 3), {C::CloseTab, 5}},
        KeyCase{"close_no_tab", ctrl(U'w'), tabs(-1, 0), {C::Consume}},
        // the application menu's window items
        KeyCase{"close_window", ctrl(U'w', true), tabs(2, 3), {C::CloseWindow}},
        KeyCase{"full_screen", ctrl(U'f', true), {}, {C::FullScreen}},
        KeyCase{"full_screen_without_shift", ctrl(U'f'), {}, {C::Pass}},
        KeyCase{"quit", ctrl(U'q'), tabs(0, 3), {C::Quit}},
        KeyCase{"minimize", ctrl(U'm'), {}, {C::Minimize}},
        KeyCase{"hide", ctrl(U'h'), {}, {C::Minimize}},
        // previous and next need Shift and never wrap
        KeyCase{"prev", ctrl(U'[', true), tabs(2, 3), {C::SelectTab, 1}},
        KeyCase{"prev_brace", ctrl(U'{', true), tabs(1, 3), {C::SelectTab, 0}},
        KeyCase{"prev_first", ctrl(U'{', true), tabs(0, 3), {C::Consume}},
        KeyCase{"prev_none", ctrl(U'{', true), tabs(-1, 0), {C::Consume}},
        KeyCase{"prev_without_shift", ctrl(U'['), tabs(2, 3), {C::Pass}},
        KeyCase{"next", ctrl(U'}', true), tabs(0, 3), {C::SelectTab, 1}},
        KeyCase{"next_last", ctrl(U'}', true), tabs(2, 3), {C::Consume}},
        KeyCase{"next_past_rows", ctrl(U']', true), tabs(5, 3), {C::Consume}},
        KeyCase{"next_none", ctrl(U']', true), tabs(-1, 3), {C::Consume}},
        KeyCase{"next_without_shift", ctrl(U']'), tabs(0, 3), {C::Pass}},
        // digits 1 to 9, with or without Shift
        KeyCase{"digit_3_of_3", ctrl(U'3'), tabs(0, 3), {C::SelectTab, 2}},
        KeyCase{"digit_1_shift", ctrl(U'1', true), tabs(2, 3), {C::SelectTab, 0}},
        KeyCase{"digit_beyond", ctrl(U'7'), tabs(0, 3), {C::Consume}},
        KeyCase{"digit_no_tabs", ctrl(U'1'), tabs(-1, 0), {C::Consume}},
        KeyCase{"digit_9_of_12", ctrl(U'9'), tabs(0, 12), {C::SelectTab, 8}},
        KeyCase{"digit_0", ctrl(U'0'), tabs(0, 12), {C::Pass}},
        KeyCase{"other_letter", ctrl(U'j'), tabs(0, 3), {C::Pass}},
        KeyCase{"no_character", ctrl(0), tabs(0, 3), {C::Pass}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyCharacter, KeyCodesNotControlCharacters) {
    EXPECT_EQ(key_character(Qt::Key_Escape, 0), U'\x1b');
    EXPECT_EQ(key_character(Qt::Key_S, 0), U's');
    EXPECT_EQ(key_character(Qt::Key_BracketLeft, 0), U'[');
    EXPECT_EQ(key_character(Qt::Key_BraceRight, 0), U'}');
    EXPECT_EQ(key_character(Qt::Key_Comma, 0), U',');
    EXPECT_EQ(key_character(Qt::Key_5, 0), U'5');
    // Shift+1 on the digit row is still 1 (evdev 2 + 8 as X11 reports it).
    EXPECT_EQ(key_character(Qt::Key_Exclam, 2 + 8), U'1');
    // Ctrl+[ must not read as Escape, whatever the text says.
    EXPECT_EQ(key_character(Qt::Key_BracketLeft, 26 + 8), U'[');
    // A Cyrillic layout: the key at the place of S, K and the comma.
    EXPECT_EQ(key_character(0x0421 /* Cyrillic ES */, 31 + 8), U's');
    EXPECT_EQ(key_character(0x041b, 37 + 8), U'k');
    EXPECT_EQ(key_character(0x0411, 51 + 8), U',');
    EXPECT_EQ(key_character(Qt::Key_F5, 63 + 8), 0u);
    EXPECT_EQ(key_character(Qt::Key_Return, 28 + 8), 0u);
}

class WindowKeysTest : public WindowFixture {
  protected:
    void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier,
               const QString& text = {}, bool repeat = false) {
        QKeyEvent event(QEvent::KeyPress, key, mods, text, repeat);
        QCoreApplication::sendEvent(window(), &event);
        QKeyEvent release(QEvent::KeyRelease, key, mods, text, repeat);
        QCoreApplication::sendEvent(window(), &release);
        settle();
    }
};

TEST_F(WindowKeysTest, EscapeClosesOneOverlayPerPress) {
    CallRecorder updates(globals().update_actions);
    CallRecorder hosts(globals().host_actions);
    globals().updates.set_visible(true);
    globals().hosts.write_settings_open(true);
    // The application's handlers close what they are asked to.
    globals().update_actions.answer = [&](const CallLog::Call& call) {
        if (call.name == "close") globals().updates.set_visible(false);
    };
    globals().host_actions.answer = [&](const CallLog::Call& call) {
        if (call.name == "close_settings") globals().hosts.write_settings_open(false);
    };
    press(Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    EXPECT_EQ(updates.callback_names(), std::vector<std::string>{"close"});
    EXPECT_TRUE(hosts.callback_names().empty());
    press(Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    EXPECT_EQ(hosts.callback_names(), std::vector<std::string>{"close_settings"});
}

TEST_F(WindowKeysTest, TakenKeysNeverReachTheFocusedFieldOthersDo) {
    open_tabs(3);
    facade().state().set_current_tab(0);
    facade().state().set_windows_client(true);
    facade().state().set_mac_client(false);
    settle();
    QQuickItem* search = find("sidebar_search");
    ASSERT_NE(search, nullptr);
    search->forceActiveFocus();
    WindowRecorder window_calls(facade(), globals());

    // Ctrl+2 selects the second tab; the field sees nothing.
    press(Qt::Key_2, Qt::ControlModifier, QStringLiteral("2"));
    EXPECT_EQ(window_calls.calls_of("select_tab"), std::vector<QVariantList>{{1}});
    // A plain letter goes to the field.
    press(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    EXPECT_EQ(search->property("text").toString(), "a");
    // Ctrl+K would delete to the end of the line in the field; the window
    // takes it first (show_and_search), and the text stays.
    press(Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
    press(Qt::Key_Home, Qt::NoModifier);
    window_calls.clear();
    press(Qt::Key_K, Qt::ControlModifier, QStringLiteral("\x0b"));
    EXPECT_EQ(search->property("text").toString(), "ab");
    EXPECT_TRUE(search->hasActiveFocus());
    // Ctrl+A is no window key: the field selects all.
    press(Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"));
    QObject* input = search->findChild<QObject*>(QStringLiteral("input"));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->property("selectedText").toString(), "ab");
    // Escape with no overlay open reaches the field as well (nothing to see).
    window_calls.clear();
    press(Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    EXPECT_TRUE(window_calls.callback_names().empty());
    // Ctrl+Shift+S hides the sidebar (and the field with it), once.
    press(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("\x13"));
    EXPECT_EQ(window_calls.calls_of("sidebar_changed"),
              (std::vector<QVariantList>{{false, 300.0}}));
    EXPECT_EQ(find("sidebar_search"), nullptr);
}

TEST_F(WindowKeysTest, ShortcutsReachHostsAndTheWindow) {
    open_tabs(3);
    facade().state().set_current_tab(1);
    globals().hosts.write_selected_key(QStringLiteral("b:0190"));
    settle();
    CallRecorder hosts(globals().host_actions);
    WindowRecorder window_calls(facade(), globals());
    press(Qt::Key_N);
    press(Qt::Key_E);
    press(Qt::Key_Comma, Qt::ControlModifier, QStringLiteral(","));
    EXPECT_EQ(hosts.callback_names(),
              (std::vector<std::string>{"new_host", "edit", "open_settings"}));
    EXPECT_EQ(hosts.calls_of("edit"), std::vector<QVariantList>{{QStringLiteral("b:0190")}});

    press(Qt::Key_W, Qt::ControlModifier, QStringLiteral("\x17"));
    EXPECT_EQ(window_calls.calls_of("close_tab"), std::vector<QVariantList>{{1}});

    // Ctrl+K with the sidebar shown: no sidebar_changed, the search is focused.
    window_calls.clear();
    press(Qt::Key_K);
    EXPECT_TRUE(window_calls.calls_of("sidebar_changed").empty());
    EXPECT_TRUE(find("sidebar_search")->hasActiveFocus());
}

TEST_F(WindowKeysTest, HeldNextTabStepsOncePerRepeatAndStopsAtTheLast) {
    open_tabs(3);
    facade().state().set_current_tab(0);
    // The application's handler makes the selected tab current.
    globals().window_commands.on_select_tab = [this](int tab) {
        facade().state().set_current_tab(tab);
    };
    WindowRecorder window_calls(facade(), globals());
    for (int i = 0; i < 5; ++i) {
        press(Qt::Key_BraceRight, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("}"),
              i > 0);
    }
    EXPECT_EQ(window_calls.calls_of("select_tab"), (std::vector<QVariantList>{{1}, {2}}));
    EXPECT_EQ(facade().state().current_tab(), 2);
}

}  // namespace
