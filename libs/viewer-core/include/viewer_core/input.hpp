#pragma once
// The input path from the window to an engine. The window's input router
// turns raw window events into `InputEvent` values on the UI thread and hands
// them to the session's `InputSender`; the engine, while a connection runs,
// installs its outbox as the `InputSink` behind that sender through its
// `InputGate`. Both ends share one `Connection`, so the window never needs to
// know whether, or to which connection, the engine is attached.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/result.hpp"
#include "viewer_core/key.hpp"

namespace viewer_core::input {

enum class InputError : std::uint8_t {
    // No sink installed: the engine is not in its running phase.
    NotConnected,
    // The engine could not take the event now.
    Backpressure,
    // The sink's connection has ended.
    Closed,
};

// "NotConnected", "Backpressure", "Closed".
std::string_view name(InputError error);

// A position in remote framebuffer pixels.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct KeyInput {
    key::Key key = key::Key::Backquote;
    bool down = false;
    // A key-down produced by auto-repeat.
    bool repeat = false;
    // What the key would type; none when it types nothing usable. A dead
    // key carries the combining form of its accent (viewer_core::key).
    std::optional<char32_t> character;
    // The key is the layout's AltGraph (the third shift level, as the right
    // Alt key of most European layouts): it chooses characters, and is no
    // Alt, Option or Command modifier.
    bool alt_graph = false;
    // The key switches the layout (the keyboard group) in this press, as
    // Shift does with Alt held under the common Alt+Shift toggle: the X11
    // keysym the layout gives it (ISO_Next_Group and its kin), which an X
    // host gets in place of the key's own. None for every other press.
    std::optional<std::uint32_t> group_switch = std::nullopt;
    bool operator==(const KeyInput&) const = default;
};

// A character to type as such, without a physical key.
struct Text {
    char32_t character = 0;
    bool operator==(const Text&) const = default;
};

// Button masks use the RFB bit order: bit 0 left, 1 middle, 2 right, 3 back,
// 4 forward, other buttons the bit of their number, capped at bit 7.
struct Motion {
    double x = 0;
    double y = 0;
    std::uint8_t buttons = 0;
    bool operator==(const Motion&) const = default;
};

struct Button {
    double x = 0;
    double y = 0;
    // 0 left, 1 right, 2 middle, 3 other.
    std::uint8_t button = 0;
    // The window system's button number: 0 left, 1 right, 2 middle, 3 back,
    // 4 forward, others their number capped at 255.
    std::uint8_t number = 0;
    // The mask after the change.
    std::uint8_t buttons = 0;
    bool pressed = false;
    bool operator==(const Button&) const = default;
};

// Phase bits: 1 began, 2 stationary, 4 changed, 8 ended, 16 cancelled,
// 32 may begin.
struct Scroll {
    // Points on precise devices, lines otherwise.
    double delta_x = 0;
    double delta_y = 0;
    // Coarse line deltas.
    double line_x = 0;
    double line_y = 0;
    std::uint8_t phase = 0;
    std::uint8_t momentum_phase = 0;
    bool precise = false;
    // The device's direction is inverted.
    bool inverted = false;
    bool operator==(const Scroll&) const = default;
};

struct Gesture {
    // 0 magnify, 1 rotate, 2 smart magnify, 4 touchpad pressure.
    std::uint8_t kind = 0;
    // 0 begin, 1 change, 2 end.
    std::uint8_t stage = 0;
    std::uint32_t value = 0;
    double amount = 0;
    bool operator==(const Gesture&) const = default;
};

// Release every key and button the host believes pressed.
struct ReleaseAll {
    bool operator==(const ReleaseAll&) const = default;
};

using InputEvent = std::variant<KeyInput, Text, Motion, Button, Scroll, Gesture, ReleaseAll>;

using InputResult = runtime::Result<void, InputError>;

// Implemented by each engine's outbox. Both operations run on the caller's
// (UI) thread while the connection's read lock is held: they must not block.
class InputSink {
  public:
    virtual ~InputSink() = default;
    virtual InputResult motion(const Motion& motion) = 0;
    virtual InputResult event(const InputEvent& event) = 0;
};

// The slot shared by the gate and the sender: an optional sink behind a
// reader-writer lock. The write lock is taken only to swap the sink, so a
// send never waits for more than that swap.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

  private:
    friend class InputGate;
    friend class InputSender;

    mutable std::shared_mutex lock_;
    std::shared_ptr<InputSink> sink_;
};

// The engine's end.
class InputGate {
  public:
    explicit InputGate(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    // Installs the sink of a connection entering its running phase; a
    // previous sink is replaced and released.
    void open(std::shared_ptr<InputSink> sink) const;
    // Removes the sink when the running phase ends.
    void close() const;

  private:
    std::shared_ptr<Connection> connection_;
};

// The application's end, used on the UI thread.
class InputSender {
  public:
    explicit InputSender(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    // A Motion event goes through `send_motion`; any other to the sink's
    // `event`. NotConnected without a sink.
    InputResult send(const InputEvent& event) const;
    InputResult send_motion(const Motion& motion) const;

  private:
    std::shared_ptr<Connection> connection_;
};

// A new empty connection and its two ends.
std::pair<InputGate, InputSender> input_gate();

}  // namespace viewer_core::input
