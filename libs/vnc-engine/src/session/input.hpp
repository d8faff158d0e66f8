#pragma once
// InputState: turns the window's input events into client messages for one
// connection, remembering what the host was told is pressed so that every
// press gets its release. Plain data, touched only under the outbox lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/result.hpp"
#include "session_core/buffer.hpp"
#include "session_core/error.hpp"
#include "viewer_core/input.hpp"
#include "vnc_engine/auth.hpp"

namespace vnc_engine::session::input {

using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionError;
using viewer_core::input::InputEvent;
using viewer_core::key::Key;
using Status = runtime::Result<void, SessionError>;

inline constexpr std::size_t kMaxPressed = 64;

struct DisplayGeometry {
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t transmitted_width = 0;
    std::uint16_t transmitted_height = 0;
    bool operator==(const DisplayGeometry&) const = default;
};

struct InputSettings {
    bool apple_host = false;
    bool gestures = false;
    // Roles of the Command, Option and Control keys: 0 Meta, 1 Alt, 2 Control.
    std::array<std::uint8_t, 3> roles{0, 1, 2};
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A floating framebuffer coordinate on the wire: rounded half away from
// zero, limited to 65,535; zero, negative and non-finite values give 0.
std::uint16_t wire_coordinate(double value) noexcept;

class InputState {
  public:
    InputState(std::optional<auth::AppleInputCipher> cipher, InputSettings settings,
               MonotonicClock clock = {});

    Status serialize(const InputEvent& event, FixedIoBuffer& out, bool view_only);
    Status pointer(std::uint8_t mask, FixedIoBuffer& out);
    Status send_key(std::uint32_t keysym, bool down, std::optional<std::uint16_t> apple_code,
                    FixedIoBuffer& out);
    Status drop_press(double x, double y, FixedIoBuffer& out);
    // Releases every recorded key and a held button mask (release all).
    Status release_all(FixedIoBuffer& out);

    void set_cipher(auth::AppleInputCipher cipher);
    // Kept only while the transmitted size is non-zero and smaller than the
    // desktop in both directions.
    void set_geometry(std::optional<DisplayGeometry> geometry);

    bool drop_held() const noexcept { return drop_held_; }
    void clear_drop() noexcept { drop_held_ = false; }
    void set_position(std::uint16_t x, std::uint16_t y) noexcept { x_ = x, y_ = y; }
    std::uint8_t button_mask() const noexcept { return button_mask_; }
    std::size_t pressed_count() const noexcept { return pressed_len_; }
    std::pair<double, double> scroll_remainder() const noexcept { return {rem_x_, rem_y_}; }
    bool apple_host() const noexcept { return settings_.apple_host; }

  private:
    Status key_event(const viewer_core::input::KeyInput& input, FixedIoBuffer& out);
    // A press recorded with its keysym; the release of a recorded press
    // sends that keysym, one that was not recorded `keysym` (none: nothing).
    Status press_key(Key key, std::uint32_t keysym, std::optional<std::uint16_t> apple_code,
                     FixedIoBuffer& out);
    Status release_key(Key key, std::optional<std::uint32_t> keysym,
                       std::optional<std::uint16_t> apple_code, FixedIoBuffer& out);
    Status scroll(const viewer_core::input::Scroll& s, FixedIoBuffer& out);
    Status gesture(const viewer_core::input::Gesture& g, FixedIoBuffer& out);
    std::pair<std::uint16_t, std::uint16_t> mapped_position() const noexcept;
    std::uint32_t micros_since_last();
    Status append(std::span<const std::uint8_t> bytes, FixedIoBuffer& out);
    Status click(std::uint8_t bit, FixedIoBuffer& out);

    std::optional<auth::AppleInputCipher> cipher_;
    InputSettings settings_;
    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_event_;
    double rem_x_ = 0, rem_y_ = 0;
    std::array<std::uint32_t, kMaxPressed> pressed_{};
    std::size_t pressed_len_ = 0;
    std::array<std::pair<Key, std::uint32_t>, kMaxPressed> table_{};
    std::size_t table_len_ = 0;
    std::optional<DisplayGeometry> geometry_;
    std::uint16_t x_ = 0, y_ = 0;
    bool caps_lock_ = false;
    bool drop_held_ = false;
    std::uint8_t modifiers_ = 0;
    std::uint8_t button_mask_ = 0;
};

}  // namespace vnc_engine::session::input
