// The window's input router: every window event passes through it before
// the UI sees it, and it decides whether the event belongs to the selected
// session (mapped from window pixels to remote pixels and sent through the
// session's input connection, then withheld from the UI) or to the UI.
// It also takes and gives up the keyboard grab, and carries the one-shot
// flags with which the application asks the host for a drag.
// UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "viewer_core/input.hpp"
#include "viewer_core/viewport.hpp"

namespace vellicast::platform::linux_keys {
class SessionKeys;
}

namespace vellicast::input {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// The picture of the selected tab: the session area's origin in window
// physical pixels and the fitted picture within it.
struct Geometry {
    double x = 0;
    double y = 0;
    viewer_core::viewport::Viewport viewport;
    bool operator==(const Geometry&) const = default;
};

// The parts of the window that can lie over the picture.
enum class Cover : std::size_t {
    Toolbar,
    // The tab strip, revealed over the picture.
    Strip,
    Transfers,
    Sheet,
    Popup,
};
inline constexpr std::size_t kCoverCount = 5;

// Where each cover lies now, if it is shown (window pixels).
struct Covers {
    std::array<std::optional<Rect>, kCoverCount> rects{};

    std::optional<Rect>& operator[](Cover cover) { return rects[static_cast<std::size_t>(cover)]; }
    const std::optional<Rect>& operator[](Cover cover) const {
        return rects[static_cast<std::size_t>(cover)];
    }
    auto begin() const { return rects.begin(); }
    auto end() const { return rects.end(); }
    bool operator==(const Covers&) const = default;
};

// The raw window events the router reads; positions are window physical
// pixels.
enum class TouchPhase : std::uint8_t { Started = 0, Moved = 1, Ended = 2, Cancelled = 3 };

struct FocusChanged {
    bool focused = false;
};
// A physical key; `evdev` is the X keycode minus 8.
struct KeyboardInput {
    std::uint32_t evdev = 0;
    bool pressed = false;
};
struct PointerMoved {
    double x = 0;
    double y = 0;
};
struct PointerLeft {};
enum class ButtonKind : std::uint8_t {
    Left = 0,
    Right = 1,
    Middle = 2,
    Back = 3,
    Forward = 4,
    Other = 5
};
struct MouseInput {
    ButtonKind button = ButtonKind::Left;
    // The window system's number of an Other button.
    std::uint16_t other = 0;
    bool pressed = false;
};
// Lines (a wheel's notches) or pixels (a touchpad).
struct Wheel {
    bool pixels = false;
    double x = 0;
    double y = 0;
    TouchPhase phase = TouchPhase::Moved;
};
struct Pinch {
    double delta = 0;
    TouchPhase phase = TouchPhase::Moved;
};
struct Rotation {
    float delta = 0;
    TouchPhase phase = TouchPhase::Moved;
};
struct DoubleTap {};
struct Pressure {
    float pressure = 0;
    std::int64_t stage = 0;
};

using WindowEvent = std::variant<FocusChanged, KeyboardInput, PointerMoved, PointerLeft, MouseInput,
                                 Wheel, Pinch, Rotation, DoubleTap, Pressure>;

// A file drag from outside the program, as the window reports it.
enum class ExternalDrag : std::uint8_t { Enter = 0, Move = 1, Drop = 2, Leave = 3 };

// Where a file drag from outside is: not over the window, over it, or over
// the uncovered picture.
enum class DragOver : std::uint8_t { None = 0, Window = 1, Picture = 2 };

// The session's gesture kinds (viewer_core::input::Gesture::kind).
enum class GestureKind : std::uint8_t { Magnify = 0, Rotate = 1, SmartMagnify = 2, Pressure = 4 };
// The session's gesture stages (viewer_core::input::Gesture::stage).
enum class GestureStage : std::uint8_t { Begin = 0, Change = 1, End = 2 };

// What a file drag step means for the session; Entered and Dropped carry the
// position in remote pixels.
struct ExternalDragStep {
    enum class Kind : std::uint8_t { Ignored = 0, Entered = 1, Moved = 2, Dropped = 3, Left = 4 };
    Kind kind = Kind::Ignored;
    double x = 0;
    double y = 0;
    bool operator==(const ExternalDragStep&) const = default;
};

// The session's button mask bit (RFB order) of a button.
std::uint8_t button_bit(const MouseInput& button);

class Router {
  public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    std::optional<Geometry> geometry;
    std::optional<viewer_core::input::InputSender> connection;
    // The selected session is view only: it gets no input but the release
    // of what was pressed before. Change it through set_view_only.
    bool view_only = false;
    Covers covers{};
    double scale = 1.0;
    // The pointer is inside the window, at this position (physical pixels).
    bool inside = false;
    double pointer_x = 0;
    double pointer_y = 0;
    // The pointer is over the uncovered picture.
    bool over_picture = false;
    bool focused = false;
    // A menu is open: the keyboard is not taken meanwhile.
    bool menu_open = false;
    // Mouse buttons pressed inside the picture and sent to the session.
    std::uint8_t session_buttons = 0;
    // Mouse buttons pressed outside the picture and left to the UI.
    std::uint8_t ui_buttons = 0;
    // Where a file drag from outside is.
    DragOver external_drag = DragOver::None;
    // One-shot for the application: ask the host for the drag under the
    // pointer.
    bool request_drag = false;
    // A host drag was asked for and the buttons are still down.
    bool drag_requested = false;
    // One-shot for the application: the buttons of a requested drag went up.
    bool end_drag = false;

    // Routes one window event; true when it was consumed (withheld from the
    // UI).
    bool window_event(const WindowEvent& event);

    // A new selected session (or none): the keyboard is given up, the
    // pointer is no longer over a picture, and without a session there is
    // no geometry.
    void set_session(std::optional<viewer_core::input::InputSender> session, bool view_only);
    // View-only switched: switching it on gives up the keyboard, which
    // releases on the host what was pressed before; over the picture of a
    // focused window the keyboard is then taken again, by a grab that drops
    // every key while the session is view only.
    void set_view_only(bool on);
    // A file drag from outside: the pointer follows it over the picture
    // (motion without buttons), and the step says when it enters, leaves or
    // is dropped on the picture. Positions are window physical pixels.
    ExternalDragStep external_drag_event(ExternalDrag kind,
                                         std::optional<std::pair<double, double>> at);
    ExternalDragStep external_move(std::optional<std::pair<double, double>> at);
    // Starts the keyboard grab: only with a session, none held and no menu
    // open. For a view-only session the grab only keeps the keys from the
    // window.
    void take_keyboard();
    // Ends the grab and releases on the host every key and button: only
    // when a grab is held or session buttons are down.
    void give_up_keyboard();
    bool keyboard_grabbed() const { return grab_ != nullptr; }
    // The grab drops the keys (view only).
    bool keys_dropped() const { return grab_ != nullptr && grab_drops_; }
    // The press table of the grab; null without one.
    platform::linux_keys::SessionKeys* grab() const { return grab_.get(); }
    // Sends through the connection; refusals are logged, never returned.
    void send(const viewer_core::input::InputEvent& event);
    // The window point lies in a present cover (half-open bounds).
    bool covered(double x, double y) const;
    // After the covers went away: whether the pointer, still inside the
    // window, now rests over the uncovered picture (then over_picture is
    // set; nothing is sent).
    bool recheck_pointer();
    // Whether input may go to the session at all.
    bool takes_input() const { return connection.has_value() && !view_only; }
    // The session has the pointer: it is over the picture or holds a button
    // pressed there.
    bool pointer_owned() const;

  private:
    bool key(const KeyboardInput& key);
    bool moved(const PointerMoved& moved);
    void left();
    bool button(const MouseInput& button);
    bool scroll(const Wheel& wheel);
    bool gesture(GestureKind kind, GestureStage stage, double first, double second);
    viewer_core::input::Point remote_point(double x, double y) const;

    std::shared_ptr<platform::linux_keys::SessionKeys> grab_;
    bool grab_drops_ = false;
};

}  // namespace vellicast::input
