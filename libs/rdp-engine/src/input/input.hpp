#pragma once
// InputState turns the window's input events into RDP input records for the
// outgoing queue. It remembers what it sent for every held key and button,
// so that releases always match their presses, tracks the modifiers it has
// sent, maps the physical Command, Option and Control keys through the
// session's modifier map and applies the keyboard mode. It lives inside the
// outbox and is only used under the outbox's lock. The protocol library
// turns the records into fast-path or slow-path PDUs, whichever the host
// allows.

#include <array>
#include <cstdint>
#include <optional>

#include "rdp_engine/config.hpp"
#include "runtime/result.hpp"
#include "session_core/buffer.hpp"
#include "session_core/error.hpp"
#include "viewer_core/input.hpp"

namespace rdp_engine::input {

using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionError;
using Status = runtime::Result<void, SessionError>;

// The host's input capability flags this client reads.
inline constexpr std::uint16_t kInputScancodes = 0x0001;
inline constexpr std::uint16_t kInputMouseX = 0x0004;
inline constexpr std::uint16_t kInputFastPath = 0x0008;
inline constexpr std::uint16_t kInputUnicode = 0x0010;
inline constexpr std::uint16_t kInputFastPath2 = 0x0020;
inline constexpr std::uint16_t kInputMouseHWheel = 0x0100;

// What a held key sent, so its release sends the same.
struct SentCode {
    enum Kind : std::uint8_t { ScanCode = 0, Unicode = 1, UsLayout = 2, NotHeld = 255 };
    Kind kind = NotHeld;
    std::uint8_t code = 0;
    // Kind 0: the E0 prefix; kind 2: Shift is pressed around the key.
    bool flag = false;
    char32_t character = 0;
    bool operator==(const SentCode&) const = default;
};

class InputState {
  public:
    InputState(std::uint16_t host_flags, KeyboardMode mode,
               std::array<std::uint8_t, 3> modifier_map);

    // Encodes one event; nothing when `view_only` or while reactivating.
    Status serialize(const viewer_core::input::InputEvent& event, FixedIoBuffer& out,
                     bool view_only);
    // A pointer move (nothing when the position did not change).
    Status motion(double x, double y, FixedIoBuffer& out);
    // Releases every held key and button.
    Status release_all(FixedIoBuffer& out);

    // Whether the event only releases something (a key or button going up,
    // or release-all): such events are never refused for want of room.
    static bool is_release(const viewer_core::input::InputEvent& event) noexcept;
    // Whether encoding the release `event` would send anything now.
    bool releases_something(const viewer_core::input::InputEvent& event) const noexcept;

    void set_keyboard_mode(KeyboardMode mode) noexcept { mode_ = mode; }
    void set_host_flags(std::uint16_t flags) noexcept { host_flags_ = flags; }
    void set_reactivating(bool on) noexcept { reactivating_ = on; }
    bool reactivating() const noexcept { return reactivating_; }
    std::uint16_t host_flags() const noexcept { return host_flags_; }
    std::uint8_t held_buttons() const noexcept { return held_buttons_; }
    const SentCode& sent(viewer_core::key::Key key) const noexcept {
        return sent_[static_cast<std::size_t>(key)];
    }

  private:
    viewer_core::key::Key mapped(viewer_core::key::Key key) const noexcept;
    Status key(const viewer_core::input::KeyInput& key, FixedIoBuffer& out);
    Status typed(char32_t character, FixedIoBuffer& out);
    Status button(const viewer_core::input::Button& button, FixedIoBuffer& out);
    Status scroll(const viewer_core::input::Scroll& scroll, FixedIoBuffer& out);
    Status wheel_events(double& remainder, std::uint16_t flag, FixedIoBuffer& out);
    Status press(const SentCode& code, FixedIoBuffer& out);
    Status release(const SentCode& code, FixedIoBuffer& out);
    Status scan(std::uint8_t code, bool extended, bool extended1, bool release, FixedIoBuffer& out);
    Status unicode(char32_t character, bool release, FixedIoBuffer& out);
    Status pointer(std::uint16_t flags, FixedIoBuffer& out);
    Status extended_pointer(std::uint16_t flags, FixedIoBuffer& out);
    bool command_held() const noexcept { return held_modifiers_ != 0; }
    bool unicode_allowed() const noexcept;

    std::array<SentCode, viewer_core::key::kKeyCount> sent_{};
    double wheel_vertical_ = 0;
    double wheel_horizontal_ = 0;
    std::uint16_t host_flags_ = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> position_;
    KeyboardMode mode_ = KeyboardMode::Remote;
    bool caps_lock_ = false;
    bool reactivating_ = false;
    std::array<std::uint8_t, 3> modifier_map_{0, 1, 2};
    // 0x01 left Control, 0x02 right Control, 0x04 left Alt, 0x08 right Alt,
    // 0x10 left Windows, 0x20 right Windows.
    std::uint8_t held_modifiers_ = 0;
    // 0x01 left Shift, 0x02 right Shift.
    std::uint8_t held_shifts_ = 0;
    // 0x01 left, 0x02 right, 0x04 middle, 0x08 X button 1, 0x10 X button 2.
    std::uint8_t held_buttons_ = 0;
};

// The coordinate sent for a position: rounded half away from zero, kept
// within 0..65535, NaN as 0.
std::uint16_t wire_coordinate(double value) noexcept;

}  // namespace rdp_engine::input
