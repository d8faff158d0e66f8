// Routing window events to the selected session, and the keyboard grab.

#include "logging/log.hpp"

#include "input/router.hpp"

#include <algorithm>
#include <cmath>

#include "keyboard/codes.hpp"
#include "platform/linux_keys.hpp"

namespace vellicast::input {

namespace {

constexpr std::string_view kTarget = "vellicast::input";

namespace vi = viewer_core::input;

// Scroll phase bits of the session's scroll events.
std::uint8_t scroll_phase(TouchPhase phase) {
    // Only pixel scrolling uses these bits; a notched wheel's event leaves its phase at the
    // default.
    switch (phase) {
        case TouchPhase::Started:
            return 1;
        case TouchPhase::Moved:
            return 4;
        case TouchPhase::Ended:
            return 8;
        case TouchPhase::Cancelled:
            return 16;
    }
    return 0;
}

// Gesture phases: began 0, changed 1, ended (or cancelled) 2.
GestureStage gesture_phase(TouchPhase phase) {
    // Cancelled is sent as an end, so that a gesture the session saw begin is also closed.
    switch (phase) {
        case TouchPhase::Started:
            return GestureStage::Begin;
        case TouchPhase::Moved:
            return GestureStage::Change;
        case TouchPhase::Ended:
        case TouchPhase::Cancelled:
            return GestureStage::End;
    }
    return GestureStage::Change;
}

// Infinities and NaN count as having no fraction. scroll uses this to tell whole notches (1.0)
// from partial ones (0.25).
bool has_fraction(double v) {
    return std::isfinite(v) && v != std::trunc(v);
}

// The button kind and number the session is told.
std::pair<std::uint8_t, std::uint8_t> button_kind_and_number(const MouseInput& b) {
    // Left, right and middle each have their own kind; all others share kind 3 and are told apart
    // by the number.
    switch (b.button) {
        case ButtonKind::Left:
            return {0, 0};
        case ButtonKind::Right:
            return {1, 1};
        case ButtonKind::Middle:
            return {2, 2};
        case ButtonKind::Back:
            return {3, 3};
        case ButtonKind::Forward:
            return {3, 4};
        case ButtonKind::Other:
            break;
    }
    // The limit comes before the narrowing cast, which would otherwise turn button 256 into 0.
    return {3, static_cast<std::uint8_t>(std::min<std::uint16_t>(b.other, 255))};
}

}  // namespace

// The bit of a button in session_buttons and ui_buttons. It is not 1 shifted by the number above:
// right has number 1 but bit 2, middle has number 2 but bit 1.
std::uint8_t button_bit(const MouseInput& b) {
    switch (b.button) {
        case ButtonKind::Left:
            return 1u << 0;
        case ButtonKind::Right:
            return 1u << 2;
        case ButtonKind::Middle:
            return 1u << 1;
        case ButtonKind::Back:
            return 1u << 3;
        case ButtonKind::Forward:
            return 1u << 4;
        case ButtonKind::Other:
            break;
    }
    // The mask has eight bits, so buttons from 7 up share the last one; button 5 gives 32.
    return static_cast<std::uint8_t>(1u << std::min<std::uint16_t>(b.other, 7));
}

Router::Router() = default;

Router::~Router() {
    // A grab must not outlive the router that holds it.
    if (grab_) platform::linux_keys::KeyboardGrab::end();
}

// True means the event was consumed and the window must not see it. Focus changes and the pointer
// leaving update the state here but still go on to the window.
bool Router::window_event(const WindowEvent& event) {
    // View-only switched without set_view_only: the grab must be of its kind.
    if (grab_ && grab_drops_ != view_only) set_view_only(view_only);
    if (const auto* focus = std::get_if<FocusChanged>(&event)) {
        focused = focus->focused;
        if (!focused) {
            give_up_keyboard();
        } else if (over_picture) {
            // Focus alone does not take the keyboard; the pointer has to be over the picture as
            // well.
            take_keyboard();
        }
        return false;
    }
    if (const auto* k = std::get_if<KeyboardInput>(&event)) return key(*k);
    if (const auto* m = std::get_if<PointerMoved>(&event)) return moved(*m);
    if (std::holds_alternative<PointerLeft>(event)) {
        left();
        return false;
    }
    if (const auto* b = std::get_if<MouseInput>(&event)) return button(*b);
    if (const auto* w = std::get_if<Wheel>(&event)) return scroll(*w);
    if (const auto* p = std::get_if<Pinch>(&event)) {
        return gesture(GestureKind::Magnify, gesture_phase(p->phase), p->delta, 0);
    }
    if (const auto* r = std::get_if<Rotation>(&event)) {
        return gesture(GestureKind::Rotate, gesture_phase(r->phase), static_cast<double>(r->delta),
                       0);
    }
    if (std::holds_alternative<DoubleTap>(event)) {
        return gesture(GestureKind::SmartMagnify, GestureStage::Begin, 0, 0);
    }
    if (const auto* p = std::get_if<Pressure>(&event)) {
        return gesture(GestureKind::Pressure, GestureStage::Change, static_cast<double>(p->stage),
                       static_cast<double>(p->pressure));
    }
    return false;
}

// Without a grab, keys belong to the window. With one, every key event is consumed, even when its
// code has no mapping.
bool Router::key(const KeyboardInput& k) {
    if (!grab_) return false;
    // Presses reach the session through the grab target before the window
    // sees them; a release that arrives here all the same still lets go of
    // a key the session holds.
    if (!k.pressed) {
        if (auto mapped = keyboard::codes::key_from_evdev(k.evdev)) {
            // The local copy keeps the object alive through the call, even if grab_ is reset
            // meanwhile.
            std::shared_ptr<platform::linux_keys::SessionKeys> keys = grab_;
            keys->release(*mapped);
        }
    }
    return true;
}

// A drag is over nothing, the window or the picture, and a step is reported only for what concerns
// the picture. The caller gets an empty step for the rest.
ExternalDragStep Router::external_drag_event(ExternalDrag kind,
                                             std::optional<std::pair<double, double>> at) {
    using Step = ExternalDragStep::Kind;
    switch (kind) {
        case ExternalDrag::Enter:
            // A drag that enters while a button is held is not a file drop.
            if (session_buttons != 0 || ui_buttons != 0) return {};
            // It starts as over the window, so external_move reports Entered if the very first
            // position is already on the picture.
            external_drag = DragOver::Window;
            return external_move(at);
        case ExternalDrag::Move:
            return external_move(at);
        case ExternalDrag::Drop:
        case ExternalDrag::Leave: {
            // The state is cleared before any return, so a drag that ended away from the picture
            // does not carry over into the next one.
            const DragOver was = external_drag;
            external_drag = DragOver::None;
            // A leave comes without a position. It still passes here, because external_move set
            // inside when the drag moved over the window.
            if (was != DragOver::Picture || !geometry || (!at && !inside)) return {};
            if (kind == ExternalDrag::Leave) return {Step::Left};
            // A drop without a position of its own lands where the pointer was last seen.
            const auto [x, y] = at ? *at : std::pair{pointer_x, pointer_y};
            const vi::Point p = remote_point(x, y);
            return {Step::Dropped, p.x, p.y};
        }
    }
    return {};
}

ExternalDragStep Router::external_move(std::optional<std::pair<double, double>> at) {
    using Step = ExternalDragStep::Kind;
    if (external_drag == DragOver::None || !at) return {};
    const auto [x, y] = *at;
    // Drag positions are recorded as the pointer's own, so a later drop or pointer check works
    // from the latest place.
    pointer_x = x;
    pointer_y = y;
    inside = true;
    bool over = false;
    if (geometry) {
        const auto& v = geometry->viewport;
        // Positions are in window pixels, so both the geometry's origin and the viewport's offset
        // in it come off. With 100 and 20 and a width of 800, x = 120 gives 0 (inside) and x = 920
        // gives 800 (just outside).
        const double px = x - geometry->x - v.x;
        const double py = y - geometry->y - v.y;
        over = px >= 0 && px < v.width && py >= 0 && py < v.height && !covered(x, y);
    }
    if (over) {
        const vi::Point p = remote_point(x, y);
        if (external_drag == DragOver::Picture) {
            // Moves over the picture go to the session as motion with no button held. The entry
            // itself sends none; its step carries the remote position instead.
            if (connection) send(vi::Motion{p.x, p.y, 0});
            return {Step::Moved};
        }
        external_drag = DragOver::Picture;
        return {Step::Entered, p.x, p.y};
    }
    if (external_drag == DragOver::Picture) {
        // Back to over the window, not to none: the drag goes on and may enter the picture again.
        external_drag = DragOver::Window;
        return {Step::Left};
    }
    return {};
}

// A button the session holds keeps the pointer its own even beyond the picture, so scrolls and
// gestures made during a drag still go there.
bool Router::pointer_owned() const {
    return geometry.has_value() && (over_picture || session_buttons != 0);
}

// Reads geometry without a test, so callers must have checked that it is set.
vi::Point Router::remote_point(double x, double y) const {
    return geometry->viewport.map_to_remote(x - geometry->x, y - geometry->y);
}

bool Router::moved(const PointerMoved& m) {
    inside = true;
    pointer_x = m.x;
    pointer_y = m.y;
    // While the UI holds a button the move is the UI's, so a drag begun on a control does not
    // disturb the session when it crosses the picture. The position above is recorded all the
    // same.
    if (!geometry || ui_buttons != 0) return false;
    const auto& v = geometry->viewport;
    const double px = m.x - geometry->x - v.x;
    const double py = m.y - geometry->y - v.y;
    const bool in_display = px >= 0 && px < v.width && py >= 0 && py < v.height;
    const bool is_covered = covered(m.x, m.y);
    if (!in_display || is_covered) {
        if (over_picture) {
            over_picture = false;
            // With no button held the keyboard goes back at once. With the left button (bit 0)
            // held outside the display, a drag is requested instead; passing under a cover alone
            // does not request one.
            if (session_buttons == 0) {
                give_up_keyboard();
            } else if ((session_buttons & 1u) != 0 && !in_display) {
                request_drag = true;
                drag_requested = true;
            }
        }
        // With a button held, control goes on to the motion below, so the session can follow a
        // drag past the picture's edge.
        if (session_buttons == 0) return false;
    } else if (!over_picture) {
        over_picture = true;
        if (focused) take_keyboard();
    }
    if (connection) {
        const vi::Point p = remote_point(m.x, m.y);
        send(vi::Motion{p.x, p.y, session_buttons});
    }
    return true;
}

// Leaving the window counts as leaving the picture, but nothing is let go while a button is held.
void Router::left() {
    inside = false;
    over_picture = false;
    if (session_buttons == 0) {
        give_up_keyboard();
    } else if ((session_buttons & 1u) != 0) {
        request_drag = true;
        drag_requested = true;
    }
}

bool Router::button(const MouseInput& b) {
    const std::uint8_t bit = button_bit(b);
    // A button that does not belong to the session is tracked in ui_buttons. That mask is what
    // makes moved and recheck_pointer stand back until the UI's buttons are up.
    if (!geometry || !inside || (!over_picture && session_buttons == 0)) {
        if (b.pressed) {
            ui_buttons |= bit;
        } else {
            ui_buttons &= static_cast<std::uint8_t>(~bit);
        }
        return false;
    }
    // A click on the picture takes the keyboard whatever the focus flag says; it does nothing if
    // the grab is already held.
    if (b.pressed && over_picture) take_keyboard();
    // Read before the bit is cleared below; afterwards a release could no longer be matched with
    // its press.
    const bool held = (session_buttons & bit) != 0;
    if (b.pressed) {
        // A view-only session gets no press, so it gets no release of it
        // either: the button is not marked as the session's.
        if (!view_only) session_buttons |= bit;
    } else {
        session_buttons &= static_cast<std::uint8_t>(~bit);
    }
    // A release goes out only for a press the session got.
    if (connection && (b.pressed ? !view_only : held)) {
        const auto [kind, number] = button_kind_and_number(b);
        const vi::Point p = remote_point(pointer_x, pointer_y);
        // The mask already includes this change: a lone left press is sent with 1 and its release
        // with 0.
        send(vi::Button{p.x, p.y, kind, number, session_buttons, b.pressed});
    }
    if (session_buttons == 0) {
        // Once the last button is up, a drag requested on the way out is marked as ended, once for
        // each request.
        if (drag_requested) {
            drag_requested = false;
            end_drag = true;
        }
        // moved and left kept the keyboard because a button was held. With the last one released
        // away from the picture, it is given back here.
        if (!over_picture) give_up_keyboard();
    }
    return true;
}

bool Router::scroll(const Wheel& w) {
    // Logged before the ownership test, so wheel events the session does not get show up as well.
    if (logging::enabled(logging::Level::Debug, kTarget)) {
        logging::debug(
            kTarget, "wheel event", logging::field("delta_x", w.x), logging::field("delta_y", w.y),
            logging::field("pixels", w.pixels), logging::field("phase", static_cast<int>(w.phase)),
            logging::field("over_picture", over_picture), logging::field("inside", inside),
            logging::field("geometry", geometry.has_value()),
            logging::field("buttons", static_cast<int>(session_buttons)),
            logging::field("session", connection.has_value()));
    }
    if (!pointer_owned()) return false;
    vi::Scroll s;
    if (w.pixels) {
        // Brings window pixels back to logical ones; a scale of zero or less counts as 1. Ten
        // logical pixels make a line: 30 pixels at a scale of 2 are 15 logical pixels and 1.5
        // lines.
        const double by = scale > 0 ? scale : 1.0;
        s.delta_x = w.x / by;
        s.delta_y = w.y / by;
        s.line_x = s.delta_x / 10;
        s.line_y = s.delta_y / 10;
        s.phase = scroll_phase(w.phase);
        s.precise = true;
    } else {
        // A notched wheel has no pixels, so both pairs of fields carry the notch count.
        s.delta_x = s.line_x = w.x;
        s.delta_y = s.line_y = w.y;
        s.precise = has_fraction(w.x) || has_fraction(w.y);
    }
    send(s);
    return true;
}

// For pressure, first is the stage and second the pressure; for the other kinds first is the
// amount and second is not read.
bool Router::gesture(GestureKind kind, GestureStage stage, double first, double second) {
    if (!pointer_owned()) return false;
    vi::Gesture g;
    g.kind = static_cast<std::uint8_t>(kind);
    g.stage = static_cast<std::uint8_t>(stage);
    if (kind == GestureKind::Pressure) {
        // Pressure: the stage as a whole number, the pressure itself.
        g.value = static_cast<std::uint32_t>(std::clamp(first, 0.0, 4294967295.0));
        g.amount = second;
    } else {
        g.amount = first;
    }
    send(g);
    return true;
}

void Router::set_session(std::optional<vi::InputSender> session, bool only_view) {
    // This must come before the connection is replaced: what was pressed has to be released on the
    // old session, not on the new one.
    give_up_keyboard();
    over_picture = false;
    // Only the lack of a session drops the geometry; a switch from one session to another keeps
    // it. The pointer has to be found over the picture again in either case.
    if (!session) geometry.reset();
    connection = std::move(session);
    view_only = only_view;
}

void Router::set_view_only(bool on) {
    // Set first, because take_keyboard below chooses the kind of grab by it. The ReleaseAll sent
    // in between gets through send in both modes.
    view_only = on;
    // Switching it on lets go on the host of what was pressed; a grab that
    // only kept the keys away gives way to one that sends them.
    if (on || (grab_ && grab_drops_)) give_up_keyboard();
    // If a sending grab was kept, this call returns at once; after a release it starts a grab of
    // the new kind.
    if (over_picture && focused) take_keyboard();
}

// Does nothing when a grab is held, a menu is open or there is no session, so callers need not
// test for these.
void Router::take_keyboard() {
    if (grab_ || menu_open || !connection) return;
    // A view-only session gets no key, but keys typed over its picture must
    // not reach the window's fields either.
    grab_drops_ = view_only;
    grab_ = view_only ? platform::linux_keys::KeyboardGrab::start_dropping()
                      : platform::linux_keys::KeyboardGrab::start(*connection);
    logging::debug(kTarget, "session keyboard grab", logging::field("view_only", view_only));
}

void Router::give_up_keyboard() {
    // Callers may repeat this freely: with no grab and no button held, no further ReleaseAll is
    // sent.
    if (!grab_ && session_buttons == 0) return;
    // The grab ends before ReleaseAll goes out, so that the release comes after the grab's input
    // and not in the middle of it.
    platform::linux_keys::KeyboardGrab::end();
    grab_.reset();
    grab_drops_ = false;
    // With the mask cleared, a later release of a button that is still physically down finds no
    // press to match and is not sent again.
    session_buttons = 0;
    // It only lets go of what the user pressed: a view-only session gets
    // it as well.
    send(vi::ReleaseAll{});
    logging::debug(kTarget, "session keyboard released");
}

// The last gate to the session. Without a connection the event is dropped silently; in view-only
// mode motion, presses, scrolls and gestures stop here.
void Router::send(const vi::InputEvent& event) {
    if (!connection) return;
    // A view-only session takes no input; the releases the router lets
    // through are sent by the button path and give_up_keyboard.
    if (view_only) {
        const auto* b = std::get_if<vi::Button>(&event);
        const bool release =
            std::holds_alternative<vi::ReleaseAll>(event) || (b != nullptr && !b->pressed) ||
            (std::holds_alternative<vi::KeyInput>(event) && !std::get<vi::KeyInput>(event).down);
        if (!release) return;
    }
    auto sent = connection->send(event);
    // NotConnected is passed over without a warning. Other errors are only logged: the event is
    // not sent again, and the router's own state stays as already changed.
    if (sent.is_err() && sent.error() != vi::InputError::NotConnected) {
        logging::warn(kTarget, "the session did not take an input event",
                      logging::field("error", vi::name(sent.error())));
    }
}

// Looks again from the last known position, for when the geometry or the covers change under a
// resting pointer. It can only turn over_picture on, and it leaves the keyboard to the caller.
bool Router::recheck_pointer() {
    if (over_picture) return true;
    if (!geometry || !inside || menu_open || ui_buttons != 0) return false;
    const auto& v = geometry->viewport;
    const double px = pointer_x - geometry->x - v.x;
    const double py = pointer_y - geometry->y - v.y;
    if (px < 0 || px >= v.width || py < 0 || py >= v.height) return false;
    if (covered(pointer_x, pointer_y)) return false;
    over_picture = true;
    return true;
}

// Covers are compared in window pixels, the same as x and y, without taking off the picture's
// origin. The right and bottom edges are outside, so a cover at 10 of width 5 takes 10 up to but
// not including 15.
bool Router::covered(double x, double y) const {
    for (const auto& cover : covers) {
        if (!cover) continue;
        if (cover->x <= x && x < cover->x + cover->width && cover->y <= y &&
            y < cover->y + cover->height) {
            return true;
        }
    }
    return false;
}

}  // namespace vellicast::input
