/*
 * Turns key presses on a window into commands. WindowKeys filters the window's events, reduces a
 * press to one character and three modifier flags, and has decide_window_key() judge it against a
 * freshly fetched KeyContext. That decision tries Escape first, then the shortcut table, then the
 * digits. Pass lets the event travel on to the window, Consume swallows it, and other commands go
 * to perform_ and are swallowed too.
 */
#include "vellicast_ui/window_keys.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QQuickWindow>

#include <array>

namespace vellicast_ui {

namespace {

// What a shortcut needs besides the primary modifier.
enum class Needs : std::uint8_t { Nothing, Second, Shift };

enum class Rule : std::uint8_t {
    ToggleSidebar,
    ShowAndSearch,
    NewHost,
    EditHost,
    Settings,
    CloseTab,
    PreviousTab,
    NextTab,
    Quit,
    CloseWindow,
    FullScreen,
    Minimize,
};

struct Shortcut {
    char32_t key;      // as key_character() gives it
    char32_t shifted;  // the same key with Shift, or 0
    Needs needs;
    Rule rule;
};

// Tried top to bottom; the first row whose key and condition match decides.
constexpr std::array<Shortcut, 13> kShortcuts{{
    {U's', 0, Needs::Second, Rule::ToggleSidebar},
    {U'k', 0, Needs::Nothing, Rule::ShowAndSearch},
    {U'n', 0, Needs::Nothing, Rule::NewHost},
    {U'e', 0, Needs::Nothing, Rule::EditHost},
    {U',', 0, Needs::Nothing, Rule::Settings},
    {U'w', 0, Needs::Shift, Rule::CloseWindow},
    {U'w', 0, Needs::Nothing, Rule::CloseTab},
    {U'f', 0, Needs::Second, Rule::FullScreen},
    {U'q', 0, Needs::Nothing, Rule::Quit},
    {U'm', 0, Needs::Nothing, Rule::Minimize},
    {U'h', 0, Needs::Nothing, Rule::Minimize},
    {U'[', U'{', Needs::Shift, Rule::PreviousTab},
    {U']', U'}', Needs::Shift, Rule::NextTab},
}};

// Turns a matched rule into a decision. A tab rule with no tab to act on yields Consume rather
// than Pass, so the shortcut does not travel on as ordinary input.
KeyDecision apply(Rule rule, const KeyContext& c) {
    switch (rule) {
        case Rule::ToggleSidebar:
            return {KeyCommand::ToggleSidebar};
        case Rule::ShowAndSearch:
            return {KeyCommand::ShowAndSearch};
        case Rule::NewHost:
            return {KeyCommand::NewHost};
        case Rule::EditHost:
            return {KeyCommand::EditHost};
        case Rule::Settings:
            return {c.settings_open ? KeyCommand::CloseSettings : KeyCommand::OpenSettings};
        case Rule::CloseTab:
            if (c.current_tab >= 0) {
                return {KeyCommand::CloseTab, c.current_tab};
            }
            return {KeyCommand::Consume};
        case Rule::PreviousTab:
            // At index 0 or below there is no previous tab, and the key is swallowed without
            // wrapping to the last one.
            if (c.current_tab >= 1) {
                return {KeyCommand::SelectTab, c.current_tab - 1};
            }
            return {KeyCommand::Consume};
        case Rule::Quit:
            return {KeyCommand::Quit};
        case Rule::CloseWindow:
            return {KeyCommand::CloseWindow};
        case Rule::FullScreen:
            return {KeyCommand::FullScreen};
        case Rule::Minimize:
            return {KeyCommand::Minimize};
        case Rule::NextTab:
            // Never wraps; a current tab past the rows has no next one.
            if (c.current_tab >= 0 && c.current_tab < c.tab_count - 1) {
                return {KeyCommand::SelectTab, c.current_tab + 1};
            }
            return {KeyCommand::Consume};
    }
    return {KeyCommand::Pass};
}

// The evdev scan codes of a US keyboard's letters, digits and the few
// punctuation keys the shortcuts use.
char32_t us_key_at(quint32 evdev) {
    static constexpr char kRow1[] = "1234567890";    // 2 .. 11
    static constexpr char kRow2[] = "qwertyuiop[]";  // 16 .. 27
    static constexpr char kRow3[] = "asdfghjkl";     // 30 .. 38
    static constexpr char kRow4[] = "zxcvbnm,";      // 44 .. 51
    if (evdev >= 2 && evdev <= 11) return static_cast<char32_t>(kRow1[evdev - 2]);
    if (evdev >= 16 && evdev <= 27) return static_cast<char32_t>(kRow2[evdev - 16]);
    if (evdev >= 30 && evdev <= 38) return static_cast<char32_t>(kRow3[evdev - 30]);
    if (evdev >= 44 && evdev <= 51) return static_cast<char32_t>(kRow4[evdev - 44]);
    return 0;
}

}  // namespace

KeyDecision decide_window_key(const KeyPress& press, const KeyContext& c) {
    // Escape closes the top-most overlay, whatever the modifiers; an open
    // drop-down list closes first.
    if (press.key == U'\x1b' && !c.list_open) {
        if (c.updates_visible) return {KeyCommand::CloseUpdates};
        if (c.settings_open) return {KeyCommand::CloseSettings};
        if (c.editor_rows > 0) return {KeyCommand::CancelEditor};
    }
    if (!press.primary) {
        return {KeyCommand::Pass};
    }
    // Qt on macOS reports Command as Control and the Control key as Meta, so the second modifier
    // is the Control key there and Shift elsewhere.
    const bool second = c.mac_client ? press.meta : press.shift;
    for (const Shortcut& s : kShortcuts) {
        // Shift can change the character itself: '[' may arrive as '{', and its row accepts
        // either. The test for 0 keeps an unmapped key, which is also 0, from matching the rows
        // without a shifted form.
        if (press.key != s.key && (s.shifted == 0 || press.key != s.shifted)) {
            continue;
        }
        // A missing modifier moves on to the next row: 'w' without Shift skips CloseWindow and
        // reaches CloseTab. Extra modifiers do not prevent a match, so the Shift row for 'w' has
        // to stand before the plain one.
        if ((s.needs == Needs::Second && !second) || (s.needs == Needs::Shift && !press.shift)) {
            continue;
        }
        return apply(s.rule, c);
    }
    // Digits count tabs from 1, the command from 0: with three tabs, 2 selects index 1 and 5 is
    // swallowed. The digit 0 passes.
    if (press.key >= U'1' && press.key <= U'9') {
        const int n = static_cast<int>(press.key - U'0');
        if (n <= c.tab_count) {
            return {KeyCommand::SelectTab, n - 1};
        }
        return {KeyCommand::Consume};
    }
    return {KeyCommand::Pass};
}

// The layout's own Latin letter wins over the key's place, and comes out in lower case with or
// without Shift. A result of 0 matches no shortcut.
char32_t key_character(int qt_key, quint32 native_scan_code) {
    if (qt_key == Qt::Key_Escape) {
        return U'\x1b';
    }
    if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) {
        return static_cast<char32_t>(U'a' + (qt_key - Qt::Key_A));
    }
    // X11 and Wayland key codes are the evdev code plus 8. The test keeps smaller values from
    // wrapping round in the unsigned subtraction.
    const char32_t at_place = native_scan_code > 8 ? us_key_at(native_scan_code - 8) : 0;
    if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
        return static_cast<char32_t>(qt_key);
    }
    // The digit row with Shift (or on a layout whose digits are shifted)
    // still means its digit.
    if (at_place >= U'0' && at_place <= U'9') {
        return at_place;
    }
    if (qt_key >= Qt::Key_Space && qt_key <= Qt::Key_AsciiTilde) {
        return static_cast<char32_t>(qt_key);  // punctuation is its ASCII code
    }
    // A letter of another layout (Cyrillic and the like): the key's place.
    if (qt_key > 0xff && qt_key < 0x01000000) {
        return at_place;
    }
    return 0;
}

KeyPress key_press_of(const QKeyEvent& event) {
    KeyPress p;
    p.key = key_character(event.key(), event.nativeScanCode());
    const Qt::KeyboardModifiers m = event.modifiers();
    p.primary = m.testFlag(Qt::ControlModifier);
    p.shift = m.testFlag(Qt::ShiftModifier);
    p.meta = m.testFlag(Qt::MetaModifier);
    return p;
}

WindowKeys::WindowKeys(QQuickWindow& window, std::function<KeyContext()> context,
                       std::function<void(const KeyDecision&)> perform)
    : window_(&window), context_(std::move(context)), perform_(std::move(perform)) {
    window.installEventFilter(this);
}

WindowKeys::~WindowKeys() {
    if (window_ != nullptr) {
        window_->removeEventFilter(this);
    }
}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event) {
    // The type test is also what makes the cast to QKeyEvent below valid.
    if (watched != window_.data() || event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    // Auto-repeated presses act again, like the first.
    const KeyDecision d =
        decide_window_key(key_press_of(*static_cast<QKeyEvent*>(event)), context_());
    switch (d.command) {
        case KeyCommand::Pass:
            return false;
        case KeyCommand::Consume:
            return true;
        default:
            perform_(d);
            return true;
    }
}

}  // namespace vellicast_ui
