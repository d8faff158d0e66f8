// Qt's window events as the router reads them, the filter that withholds
// consumed events from the window, and grabbed keys from Qt key events.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QWindow>

#include <memory>
#include <vector>

#include "input/qt_events.hpp"
#include "platform/linux_keys.hpp"
#include "support/helpers.hpp"

namespace {

namespace vi = viewer_core::input;
using namespace vellicast::input;
using viewer_core::key::Key;

// Makes sure the application object exists before each test, because QWindow and Qt's input
// devices depend on it.
class QtEvents : public ::testing::Test {
  protected:
    void SetUp() override { vellicast::testing::ensure_application(); }
};

// The one point serves as both local and global position, and the button as both the changed
// button and the held state.
QMouseEvent mouse(QEvent::Type type, QPointF at, Qt::MouseButton button) {
    return QMouseEvent(type, at, at, button, button, Qt::NoModifier);
}

// Takes both of Qt's deltas, so a test can choose between a wheel that reports only angles and a
// touchpad that also reports pixels.
QWheelEvent wheel(QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
    return QWheelEvent(QPointF(5, 5), QPointF(5, 5), pixels, angle, Qt::NoButton, Qt::NoModifier,
                       phase, false);
}

// The value is the zoom step or the rotation angle, depending on the type. Begin and end events
// have no use for it and pass 0.
QNativeGestureEvent gesture(Qt::NativeGestureType type, double value) {
    return QNativeGestureEvent(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(),
                               QPointF(), QPointF(), value, QPointF());
}

// The second argument of read is the window's scale: Qt's logical position is multiplied by it, so
// (10.5, 20) at scale 2 gives (21, 40).
TEST_F(QtEvents, PointerAndButtonsInWindowPixels) {
    EventReader reader;
    auto moved = reader.read(mouse(QEvent::MouseMove, {10.5, 20}, Qt::NoButton), 2);
    ASSERT_TRUE(moved);
    const auto& m = std::get<PointerMoved>(*moved);
    EXPECT_DOUBLE_EQ(m.x, 21);
    EXPECT_DOUBLE_EQ(m.y, 40);

    // The field other is 0 for the named kinds and holds a button number only for
    // ButtonKind::Other.
    struct Case {
        QEvent::Type type;
        Qt::MouseButton button;
        ButtonKind kind;
        std::uint16_t other;
        bool pressed;
    };
    // A double click counts as a press. The number of an Other button is the position of its bit
    // in Qt::MouseButton: ExtraButton3 is 0x20, bit 5, and ExtraButton24 is 0x04000000, bit 26.
    const Case cases[] = {
        {QEvent::MouseButtonPress, Qt::LeftButton, ButtonKind::Left, 0, true},
        {QEvent::MouseButtonDblClick, Qt::LeftButton, ButtonKind::Left, 0, true},
        {QEvent::MouseButtonRelease, Qt::RightButton, ButtonKind::Right, 0, false},
        {QEvent::MouseButtonPress, Qt::MiddleButton, ButtonKind::Middle, 0, true},
        {QEvent::MouseButtonPress, Qt::BackButton, ButtonKind::Back, 0, true},
        {QEvent::MouseButtonPress, Qt::ForwardButton, ButtonKind::Forward, 0, true},
        {QEvent::MouseButtonPress, Qt::ExtraButton3, ButtonKind::Other, 5, true},
        {QEvent::MouseButtonPress, Qt::ExtraButton24, ButtonKind::Other, 26, true},
    };
    for (const Case& c : cases) {
        auto read = reader.read(mouse(c.type, {1, 1}, c.button), 1);
        ASSERT_TRUE(read) << int(c.button);
        const auto& b = std::get<MouseInput>(*read);
        EXPECT_EQ(b.button, c.kind) << int(c.button);
        EXPECT_EQ(b.other, c.other) << int(c.button);
        EXPECT_EQ(b.pressed, c.pressed) << int(c.button);
    }

    // Entering the window reads as a pointer move, so the position is known before the first real
    // move. It is scaled likewise: 3 * 1.5 = 4.5.
    QEnterEvent enter({3, 4}, {3, 4}, {3, 4});
    auto entered = reader.read(enter, 1.5);
    ASSERT_TRUE(entered);
    EXPECT_DOUBLE_EQ(std::get<PointerMoved>(*entered).x, 4.5);
    QEvent leave(QEvent::Leave);
    EXPECT_TRUE(std::holds_alternative<PointerLeft>(*reader.read(leave, 1)));
    QFocusEvent in(QEvent::FocusIn);
    QFocusEvent out(QEvent::FocusOut);
    EXPECT_TRUE(std::get<FocusChanged>(*reader.read(in, 1)).focused);
    EXPECT_FALSE(std::get<FocusChanged>(*reader.read(out, 1)).focused);
}

TEST_F(QtEvents, WheelsInLinesAndTouchpadsInPixels) {
    EventReader reader;
    // Without a pixel delta the angle counts, at 120 units a notch: -180 / 120 = -1.5 lines. The
    // scale of 2 is not applied to lines.
    auto lines = reader.read(wheel({}, {0, -180}, Qt::NoScrollPhase), 2);
    ASSERT_TRUE(lines);
    const auto& l = std::get<Wheel>(*lines);
    EXPECT_FALSE(l.pixels);
    EXPECT_DOUBLE_EQ(l.y, -1.5);

    // With both deltas present the pixels win and are scaled: (3, -7) at scale 2 gives (6, -14).
    // The angle is ignored; it would have given fractions of a line.
    auto pixels = reader.read(wheel({3, -7}, {24, -56}, Qt::ScrollBegin), 2);
    ASSERT_TRUE(pixels);
    const auto& p = std::get<Wheel>(*pixels);
    EXPECT_TRUE(p.pixels);
    EXPECT_DOUBLE_EQ(p.x, 6);
    EXPECT_DOUBLE_EQ(p.y, -14);
    EXPECT_EQ(p.phase, TouchPhase::Started);
    EXPECT_EQ(std::get<Wheel>(*reader.read(wheel({0, 1}, {}, Qt::ScrollEnd), 1)).phase,
              TouchPhase::Ended);
}

// The native scan code is an X keycode, which lies 8 above the evdev code: 38 - 8 = 30, the A key.
TEST_F(QtEvents, KeysByTheirPhysicalCode) {
    EventReader reader;
    QKeyEvent a(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
    auto read = reader.read(a, 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<KeyboardInput>(*read).evdev, 30u);
    EXPECT_FALSE(std::get<KeyboardInput>(*read).pressed);
    // A key event without a physical key (synthesised) is not read.
    QKeyEvent synthetic(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    // This constructor leaves the native scan code at 0, so there is no key position to report.
    EXPECT_FALSE(reader.read(synthetic, 1));
}

// One reader is used throughout because it keeps state between events: Qt's begin and end events
// don't say which gesture they belong to, so the reader has to remember it.
TEST_F(QtEvents, GesturesCarryTheirPhaseFromBeginToEnd) {
    EventReader reader;
    // Nothing can be reported yet, as the kind is unknown until the first zoom or rotation. That
    // event then carries the Started phase.
    EXPECT_FALSE(reader.read(gesture(Qt::BeginNativeGesture, 0), 1));
    auto first = reader.read(gesture(Qt::ZoomNativeGesture, 0.1), 1);
    auto second = reader.read(gesture(Qt::ZoomNativeGesture, 0.2), 1);
    // The end comes out as a Pinch because the events before it were zooms.
    auto end = reader.read(gesture(Qt::EndNativeGesture, 0), 1);
    ASSERT_TRUE(first && second && end);
    EXPECT_EQ(std::get<Pinch>(*first).phase, TouchPhase::Started);
    EXPECT_DOUBLE_EQ(std::get<Pinch>(*first).delta, 0.1);
    EXPECT_EQ(std::get<Pinch>(*second).phase, TouchPhase::Moved);
    EXPECT_EQ(std::get<Pinch>(*end).phase, TouchPhase::Ended);

    // A second gesture on the same reader shows that the pinch left nothing behind: the rotation
    // starts afresh with Started, and its end is a Rotation.
    reader.read(gesture(Qt::BeginNativeGesture, 0), 1);
    auto turn = reader.read(gesture(Qt::RotateNativeGesture, -4), 1);
    ASSERT_TRUE(turn);
    EXPECT_EQ(std::get<Rotation>(*turn).phase, TouchPhase::Started);
    EXPECT_EQ(std::get<Rotation>(*reader.read(gesture(Qt::EndNativeGesture, 0), 1)).phase,
              TouchPhase::Ended);
    // A smart zoom is complete in a single event and needs no begin or end around it.
    EXPECT_TRUE(
        std::holds_alternative<DoubleTap>(*reader.read(gesture(Qt::SmartZoomNativeGesture, 0), 1)));
    // A pan is not passed on, and it doesn't count as a gesture under way either, since the end
    // that follows yields nothing.
    EXPECT_FALSE(reader.read(gesture(Qt::PanNativeGesture, 1), 1));
    // An end with no gesture under way says nothing.
    EXPECT_FALSE(reader.read(gesture(Qt::EndNativeGesture, 0), 1));
}

// Counts what gets through to the window's own handlers, which run only for events that no filter
// has withheld.
class CountingWindow final : public QWindow {
  public:
    int presses = 0;
    int moves = 0;

  protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void mouseMoveEvent(QMouseEvent*) override { ++moves; }
};

TEST_F(QtEvents, ConsumedEventsNeverReachTheWindow) {
    CountingWindow window;
    std::vector<WindowEvent> routed;
    // The callback's result decides the event's fate: true withholds it from the window, false
    // lets it continue. Here the press is taken and the move passes.
    WindowInput input(&window, [&](const WindowEvent& e) {
        routed.push_back(e);
        return std::holds_alternative<MouseInput>(e);  // buttons are taken
    });
    QMouseEvent press = mouse(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    QMouseEvent move = mouse(QEvent::MouseMove, {6, 6}, Qt::NoButton);
    // sendEvent delivers synchronously, so the counts can be checked right after without running
    // an event loop.
    QCoreApplication::sendEvent(&window, &press);
    QCoreApplication::sendEvent(&window, &move);
    EXPECT_EQ(window.presses, 0);
    EXPECT_EQ(window.moves, 1);
    // Both events reached the callback, including the one the window did get.
    EXPECT_EQ(routed.size(), 2u);
}

// Stands in for the session's end of the gate. It keeps key events in order of arrival and drops
// motion and other input.
class RecordingSink final : public vi::InputSink {
  public:
    vi::InputResult motion(const vi::Motion&) override { return {}; }
    vi::InputResult event(const vi::InputEvent& e) override {
        if (const auto* k = std::get_if<vi::KeyInput>(&e)) keys.push_back(*k);
        return {};
    }
    std::vector<vi::KeyInput> keys;
};

// Feeds key events to SessionKeys and compares everything that comes out of the gate, in order,
// with one list at the end.
TEST_F(QtEvents, GrabbedKeysAreSentWithTheCharacterOfTheirPress) {
    using keyboard::linux_app::KeyEventKind;
    auto sink = std::make_shared<RecordingSink>();
    // Keys go into the sender and come out at the sink installed by open, so the gate is opened
    // before the first key.
    auto [gate, sender] = vi::input_gate();
    gate.open(sink);
    // The keymap of the moment: US, then German from the third key on.
    const auto us = keyboard::linux_keys::Keymap::from_names("us");
    const auto de = keyboard::linux_keys::Keymap::from_names("de");
    ASSERT_TRUE(us && de);
    auto keymap = us;
    // The lambda captures keymap by reference, so assigning the variable further down changes the
    // layout for the keys that follow.
    vellicast::platform::linux_keys::SessionKeys keys(sender, [&] { return keymap; });
    // Bits of the X state mask: Shift is bit 0, Lock is bit 1, and 0x80 is Mod5, which AltGr sets
    // here.
    constexpr quint32 kShift = 0x01, kLock = 0x02, kAltGr = 0x80;
    // X keycodes: 38 is A, 50 left Shift, 10 the digit 1, 108 right Alt,
    // 24 Q, 66 Caps Lock. The state is the X server's at the key.
    QKeyEvent a_down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, kLock, "A");
    // The final true is Qt's auto-repeat flag.
    QKeyEvent a_repeat(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, kLock, "A", true);
    // The state no longer has the Lock bit and the text is "a", so a release translated anew would
    // carry the wrong character.
    QKeyEvent a_up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, "a");
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50, 0xffe1, 0);
    QKeyEvent one(QEvent::KeyPress, Qt::Key_Exclam, Qt::ShiftModifier, 10, 0x21, kShift, "!");
    // Same as the press before it and without the auto-repeat flag, so only the fact that the key
    // is still down can mark it as a repeat.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Exclam, Qt::ShiftModifier, 10, 0x21, kShift, "!");
    // From here on several events have a Qt key of 0: the result has to come from the keycode, the
    // state and the keymap.
    QKeyEvent alt_gr(QEvent::KeyPress, 0, Qt::NoModifier, 108, 0, 0);
    QKeyEvent at(QEvent::KeyPress, 0, Qt::NoModifier, 24, 0, kAltGr);
    QKeyEvent alt_gr_up(QEvent::KeyRelease, 0, Qt::NoModifier, 108, 0, kAltGr);
    QKeyEvent caps(QEvent::KeyPress, 0, Qt::NoModifier, 66, 0, 0);
    QKeyEvent none(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, a_down));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, a_repeat));
    EXPECT_TRUE(keys.pressed(Key::KeyA));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyUp, a_up));
    EXPECT_FALSE(keys.pressed(Key::KeyA));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, shift));
    // Matters for Q with AltGr, which types '@' on the German layout but not on the US one.
    keymap = de;
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, one));
    // A second press of a key still down is a repeat (X's own auto-repeat).
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, again));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, alt_gr));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, at));
    // The layout changes while AltGr is held: its release is still AltGr.
    keymap = us;
    // On the US layout the right Alt key is a plain Alt. The release must still match the press,
    // or the host would be left with AltGr down.
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyUp, alt_gr_up));
    // Caps Lock reports the lock it sets, and is never held.
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, caps));
    EXPECT_FALSE(keys.pressed(Key::CapsLock));
    // Swallowed: no physical key.
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, none));
    // The fields are key, down, repeat and character. AltGr types no character itself and is
    // marked by alt_graph on both press and release.
    vi::KeyInput alt_gr_down{Key::AltRight, true, false, std::nullopt};
    alt_gr_down.alt_graph = true;
    vi::KeyInput alt_gr_release = alt_gr_down;
    alt_gr_release.down = false;
    // Ten entries for eleven events: the one without a physical key was taken but sent nothing.
    const std::vector<vi::KeyInput> expected = {
        {Key::KeyA, true, false, U'A'},
        {Key::KeyA, true, true, U'A'},
        // Caps Lock went off before the release: it still carries 'A'.
        {Key::KeyA, false, false, U'A'},
        {Key::ShiftLeft, true, false, std::nullopt},
        // The character of the key in the layout and state of the moment.
        {Key::Digit1, true, false, U'!'},
        {Key::Digit1, true, true, U'!'},
        alt_gr_down,
        {Key::KeyQ, true, false, U'@'},
        alt_gr_release,
        {Key::CapsLock, true, false, std::nullopt},
    };
    // Compares the whole sequence, so an extra, missing or reordered event fails as well as a
    // wrong field.
    EXPECT_EQ(sink->keys, expected);
    // A release through the window's path goes out once.
    EXPECT_TRUE(keys.release(Key::Digit1));
    // False because the first call already let the key go; only a key still held can be released.
    EXPECT_FALSE(keys.release(Key::Digit1));
    // The release carries the '!' of its press, although no key event came with it and the layout
    // is now US.
    EXPECT_EQ(sink->keys.back(), (vi::KeyInput{Key::Digit1, false, false, U'!'}));
}

// A key the layout made its group switch at the press goes up as that
// switch, whatever it is when it comes up; a Caps Lock key that switches the
// group is pressed and let go like any key, with no lock.
TEST_F(QtEvents, AGroupSwitchGoesUpAsItWentDown) {
    using keyboard::linux_app::KeyEventKind;
    auto sink = std::make_shared<RecordingSink>();
    auto [gate, sender] = vi::input_gate();
    gate.open(sink);
    // Two layouts, US and Russian, with Alt+Shift switching between them. With Alt held, Shift
    // therefore means "next group" and not Shift.
    auto keymap = keyboard::linux_keys::Keymap::from_names("us,ru", {}, "grp:alt_shift_toggle");
    const auto caps_toggle =
        keyboard::linux_keys::Keymap::from_names("us,ru", {}, "grp:caps_toggle");
    ASSERT_TRUE(keymap && caps_toggle);
    vellicast::platform::linux_keys::SessionKeys keys(sender, [&] { return keymap; });
    // X keeps the active group in bits 13 and 14 of the state, counted from 0, so 1 << 13 means
    // the second layout.
    constexpr quint32 kShift = 0x01, kAlt = 0x08, kGroup1 = 1u << 13;
    // X keycodes: 64 is the left Alt, 50 the left Shift, 66 Caps Lock.
    QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier, 64, 0, 0);
    // X reports the state as it was before the event: Alt is set here because it went down first,
    // but Shift is not.
    QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::AltModifier, 50, 0, kAlt);
    QKeyEvent alt_up(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, 64, 0, kAlt | kShift);
    // Alt is gone from the state and the second group is active. Looked up afresh, this key would
    // be an ordinary Shift.
    QKeyEvent shift_up(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, 50, 0, kShift | kGroup1);
    QKeyEvent caps(QEvent::KeyPress, 0, Qt::NoModifier, 66, 0, 0);
    QKeyEvent caps_up(QEvent::KeyRelease, 0, Qt::NoModifier, 66, 0, kGroup1);
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, alt));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, shift));
    // Alt comes up first: the Shift key alone would be Shift again.
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyUp, alt_up));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyUp, shift_up));
    // Swapped only once both keys are up, so that nothing held crosses from one keymap to the
    // other.
    keymap = caps_toggle;
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyDown, caps));
    // The opposite of a locking Caps Lock, which is never held: as a group switch it stays pressed
    // until its release arrives.
    EXPECT_TRUE(keys.pressed(Key::CapsLock));
    EXPECT_TRUE(keys.take_key(KeyEventKind::KeyUp, caps_up));
    static constexpr std::uint32_t kNextGroup = 0xFE08;  // ISO_Next_Group
    // Takes its argument by value, so each expected entry gets its own marked copy.
    auto with_switch = [](vi::KeyInput k) {
        k.group_switch = kNextGroup;
        return k;
    };
    // One entry per event. Alt stays a plain key throughout; Shift and Caps Lock carry the switch
    // on both press and release, so the host never sees a Shift go up that didn't go down.
    const std::vector<vi::KeyInput> expected = {
        {Key::AltLeft, true, false, std::nullopt},
        with_switch({Key::ShiftLeft, true, false, std::nullopt}),
        {Key::AltLeft, false, false, std::nullopt},
        with_switch({Key::ShiftLeft, false, false, std::nullopt}),
        with_switch({Key::CapsLock, true, false, std::nullopt}),
        with_switch({Key::CapsLock, false, false, std::nullopt}),
    };
    EXPECT_EQ(sink->keys, expected);
}

}  // namespace
