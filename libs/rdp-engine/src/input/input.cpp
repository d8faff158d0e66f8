/*
 * Each input event becomes zero or more RDP input records appended to the caller's buffer.
 * serialize picks a handler by event type; key and typed settle on a SentCode (scan code, Unicode
 * character or US layout key), which press and release expand through scan and unicode. Pointer
 * events go through motion, pointer and extended_pointer. The handlers share the state of what the
 * host was told is down: sent_ per key, the modifier, Shift and button bits, and the last
 * position. A release is built from that state and not from the event, so presses must be recorded
 * before their releases arrive.
 */
#include "input/input.hpp"

#include <cmath>
#include <string_view>

#include "keys.hpp"
#include "outbound/records.hpp"

namespace rdp_engine::input {

namespace vi = viewer_core::input;
using viewer_core::key::Key;
namespace rec = outbound::record;

namespace {

constexpr std::uint8_t kControl = 0x1D;
constexpr std::uint8_t kAlt = 0x38;
constexpr std::uint8_t kWindowsLeft = 0x5B;
constexpr std::uint8_t kWindowsRight = 0x5C;
constexpr std::uint8_t kShiftLeft = 0x2A;
constexpr std::uint8_t kShiftRight = 0x36;
constexpr std::uint8_t kCapsLock = 0x3A;
constexpr std::uint8_t kNumLock = 0x45;
constexpr std::uint8_t kSpace = 0x39;

constexpr int kWheelClick = 120;
constexpr int kMaxWheelEvents = 16;

Status appended(runtime::Result<void, session_core::buffer::BufferError> r) {
    if (!r) return runtime::Err{SessionError::from(r.error())};
    return {};
}

// Characters a local keyboard types that the host can take as such: above
// the space, not DEL, not the function-key range, a real code point.
bool printable(char32_t c) noexcept {
    if (c <= 0x20 || c == 0x7F) return false;
    if (c >= 0xF700 && c <= 0xF8FF) return false;
    // Surrogate halves are not characters by themselves; unicode() makes the pairs it needs for
    // characters above 0xFFFF.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c <= 0x10FFFF;
}

// The keys that write characters in the local layout (Backquote to Slash).
bool writing_key(Key key) noexcept {
    // Only the upper bound is tested, so this rests on the order of the Key enumerators: a key
    // placed before Slash counts as one that writes characters.
    return static_cast<std::uint8_t>(key) <= static_cast<std::uint8_t>(Key::Slash);
}

// One run of keys with consecutive scan codes. A character's index in either string, added to
// `first`, is its key's code, so both strings must list the same keys in the same order.
struct UsRow {
    std::u32string_view unshifted;
    std::u32string_view shifted;
    std::uint8_t first;
};
// In the second row 'e' and 'E' are both at index 2, which gives 0x10 + 2 = 0x12. The backquote
// ends the third row (0x29) and the backslash opens the fourth (0x2B) because the rows follow the
// codes, not the look of a keyboard.
constexpr UsRow kUsRows[] = {
    {U"1234567890-=", U"!@#$%^&*()_+", 0x02},
    {U"qwertyuiop[]", U"QWERTYUIOP{}", 0x10},
    {U"asdfghjkl;'`", U"ASDFGHJKL:\"~", 0x1E},
    {U"\\zxcvbnm,./", U"|ZXCVBNM<>?", 0x2B},
};

// The physical key a modifier map byte names: 0 Meta, 1 Alt, 2 Control.
Key mapped_modifier(std::uint8_t byte, bool right, Key otherwise) noexcept {
    switch (byte) {
        case 0:
            return right ? Key::MetaRight : Key::MetaLeft;
        case 1:
            return right ? Key::AltRight : Key::AltLeft;
        case 2:
            return right ? Key::ControlRight : Key::ControlLeft;
        default:
            return otherwise;
    }
}

// The five buttons in sending order: the bit of the event's mask, the bit
// of the held set, the flag, and whether it is an X button.
struct ButtonBits {
    std::uint8_t mask;
    std::uint8_t held;
    std::uint16_t flag;
    bool x_button;
};
// The event mask and the held set number the right and middle buttons differently (right is 0x04
// in the event, 0x02 when held), so the two bytes can't be compared directly.
constexpr ButtonBits kButtons[] = {
    {0x01, 0x01, outbound::kPtrButton1, false},  // left
    {0x04, 0x02, outbound::kPtrButton2, false},  // right
    {0x02, 0x04, outbound::kPtrButton3, false},  // middle
    {0x08, 0x08, outbound::kPtrXButton1, true}, {0x10, 0x10, outbound::kPtrXButton2, true},
};

}  // namespace

std::uint16_t wire_coordinate(double v) noexcept {
    // NaN needs its own test: it compares false with everything and would otherwise reach the
    // cast.
    if (std::isnan(v) || v <= 0) return 0;
    const double r = std::round(v);  // halves away from zero
    // The limit is applied before the cast, since converting a double outside the target's range
    // is undefined. 10.5 gives 11, and 70000 or infinity gives 65535.
    return r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
}

InputState::InputState(std::uint16_t host_flags, KeyboardMode mode,
                       std::array<std::uint8_t, 3> modifier_map)
    : host_flags_(host_flags), mode_(mode), modifier_map_(modifier_map) {}

bool InputState::is_release(const vi::InputEvent& event) noexcept {
    if (const auto* k = std::get_if<vi::KeyInput>(&event)) return !k->down;
    if (const auto* b = std::get_if<vi::Button>(&event)) return !b->pressed;
    return std::holds_alternative<vi::ReleaseAll>(event);
}

// Mirrors the release paths of key, button and release_all without changing state. A change to
// what those send on release has to be made here too.
bool InputState::releases_something(const vi::InputEvent& event) const noexcept {
    if (const auto* k = std::get_if<vi::KeyInput>(&event)) {
        if (k->down) return false;
        const Key key = mapped(k->key);
        // Caps Lock has no slot in sent_. Its up event means the lock went off, which sends a tap
        // only if the lock was on.
        if (key == Key::CapsLock) return caps_lock_;
        return sent_[static_cast<std::size_t>(key)].kind != SentCode::NotHeld;
    }
    if (const auto* b = std::get_if<vi::Button>(&event)) {
        if (b->pressed) return false;
        // Looks at the whole held set and not just the button that changed, as button() does.
        for (const auto& bits : kButtons)
            if ((held_buttons_ & bits.held) && !(b->buttons & bits.mask)) return true;
        return false;
    }
    if (std::holds_alternative<vi::ReleaseAll>(event)) {
        if (held_buttons_) return true;
        for (const auto& slot : sent_)
            if (slot.kind != SentCode::NotHeld) return true;
    }
    return false;
}

// The map's index is the physical key pair (0 Meta, 1 Alt, 2 Control) and its value the pair to
// send; the side is kept. With {2, 1, 0}, left Meta is sent as left Control and left Control as
// left Meta.
Key InputState::mapped(Key key) const noexcept {
    switch (key) {
        case Key::MetaLeft:
            return mapped_modifier(modifier_map_[0], false, key);
        case Key::MetaRight:
            return mapped_modifier(modifier_map_[0], true, key);
        case Key::AltLeft:
            return mapped_modifier(modifier_map_[1], false, key);
        case Key::AltRight:
            return mapped_modifier(modifier_map_[1], true, key);
        case Key::ControlLeft:
            return mapped_modifier(modifier_map_[2], false, key);
        case Key::ControlRight:
            return mapped_modifier(modifier_map_[2], true, key);
        default:
            return key;
    }
}

// While Control, Alt or a Windows key is down on the host, keys go out as scan codes, so Control
// with C arrives as a key combination and not as the letter c. A held Shift does not matter here.
bool InputState::unicode_allowed() const noexcept {
    return mode_ == KeyboardMode::Local && !command_held() && (host_flags_ & kInputUnicode) != 0;
}

Status InputState::serialize(const vi::InputEvent& event, FixedIoBuffer& out, bool view_only) {
    // Returns before any state changes, so a dropped press is not recorded as held. Only this
    // entry tests the two flags: motion and release_all still send when called directly.
    if (view_only || reactivating_) return {};
    return std::visit(
        [&](const auto& e) -> Status {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, vi::KeyInput>) {
                return key(e, out);
            } else if constexpr (std::is_same_v<T, vi::Text>) {
                return typed(e.character, out);
            } else if constexpr (std::is_same_v<T, vi::Motion>) {
                return motion(e.x, e.y, out);
            } else if constexpr (std::is_same_v<T, vi::Button>) {
                return button(e, out);
            } else if constexpr (std::is_same_v<T, vi::Scroll>) {
                return scroll(e, out);
            } else if constexpr (std::is_same_v<T, vi::Gesture>) {
                return {};
            } else {
                // Takes ReleaseAll and any other alternative not named above, so a new event type
                // ends up here unless it gets a branch of its own.
                return release_all(out);
            }
        },
        event);
}

// ---------------------------------------------------------------- keys

Status InputState::key(const vi::KeyInput& in, FixedIoBuffer& out) {
    // Slots are indexed by the mapped key. The map has no setter, so the press and the release of
    // one physical key find the same slot.
    const Key key = mapped(in.key);

    // The host toggles its lock on a key press, so each change of state, on or off, is sent as a
    // full tap. Reports of an unchanged state send nothing.
    if (key == Key::CapsLock) {
        // The event's pressed flag is the lock's new state.
        if (in.down == caps_lock_) return {};
        caps_lock_ = in.down;
        if (auto r = scan(kCapsLock, false, false, false, out); !r) return r;
        return scan(kCapsLock, false, false, true, out);
    }

    auto& slot = sent_[static_cast<std::size_t>(key)];
    if (!in.down) {
        // The release comes from the recorded code. A key pressed as a Unicode character is
        // released as that character even if the keyboard mode or the modifiers have changed
        // since. A key-up with no recorded press sends nothing.
        const SentCode held = slot;
        slot = SentCode{};
        if (held.kind == SentCode::NotHeld) return {};
        return release(held, out);
    }
    if (slot.kind != SentCode::NotHeld) {
        // An auto-repeat sends the recorded press again with no release between, and ignores any
        // character in the repeat event.
        if (in.repeat) return press(slot, out);
        // A press without its release: the release was lost on the way.
        const SentCode held = slot;
        slot = SentCode{};
        if (auto r = release(held, out); !r) return r;
    }

    // Pause sends its whole press and release sequence on key-down and leaves its slot empty, so
    // the later key-up sends nothing. The third argument marks the Control records as E1-prefixed,
    // which keeps scan from counting them as a held Control key.
    if (key == Key::Pause) {
        if (auto r = scan(kControl, false, true, false, out); !r) return r;
        if (auto r = scan(kNumLock, false, false, false, out); !r) return r;
        if (auto r = scan(kControl, false, true, true, out); !r) return r;
        return scan(kNumLock, false, false, true, out);
    }

    if (unicode_allowed()) {
        if (!in.character && writing_key(key)) return {};  // a dead key: the character follows
        // Characters that are not printable fall through to the scan code below. Space is one of
        // them, since printable starts above 0x20.
        if (in.character && printable(*in.character)) {
            slot = SentCode{SentCode::Unicode, 0, false, *in.character};
            return press(slot, out);
        }
    }
    const auto code = keys::key_scancode(key);
    // Keys without a scan code return before the slot is written, so their release is silent too.
    if (!code) return {};
    slot = SentCode{SentCode::ScanCode, code->code, code->extended, 0};
    return press(slot, out);
}

// Text has no key-up, so each character is pressed and released at once and sent_ is not touched.
// If Unicode is not allowed, the character is looked up on a US keyboard instead.
Status InputState::typed(char32_t c, FixedIoBuffer& out) {
    if (unicode_allowed() && printable(c)) {
        const SentCode code{SentCode::Unicode, 0, false, c};
        if (auto r = press(code, out); !r) return r;
        return release(code, out);
    }
    std::optional<SentCode> code;
    if (c == U' ') {
        code = SentCode{SentCode::UsLayout, kSpace, false, c};
    } else {
        for (const auto& row : kUsRows) {
            if (const auto at = row.unshifted.find(c); at != std::u32string_view::npos) {
                code = SentCode{SentCode::UsLayout, static_cast<std::uint8_t>(row.first + at),
                                false, c};
                break;
            }
            if (const auto at = row.shifted.find(c); at != std::u32string_view::npos) {
                // Shift is added only when the host has none down. Otherwise the release that
                // follows would send a left Shift up and clear a Shift the user still holds. With
                // a command modifier down the plain key is sent. With nothing held, 'E' becomes
                // Shift down, 0x12 down, 0x12 up, Shift up.
                const bool shift = held_shifts_ == 0 && !command_held();
                code = SentCode{SentCode::UsLayout, static_cast<std::uint8_t>(row.first + at),
                                shift, c};
                break;
            }
        }
    }
    if (!code) return {};  // no US key types it
    if (auto r = press(*code, out); !r) return r;
    return release(*code, out);
}

Status InputState::press(const SentCode& code, FixedIoBuffer& out) {
    switch (code.kind) {
        case SentCode::ScanCode:
            return scan(code.code, code.flag, false, false, out);
        case SentCode::Unicode:
            return unicode(code.character, false, out);
        case SentCode::UsLayout:
            if (code.flag) {
                if (auto r = scan(kShiftLeft, false, false, false, out); !r) return r;
            }
            return scan(code.code, false, false, false, out);
        default:
            return {};
    }
}

Status InputState::release(const SentCode& code, FixedIoBuffer& out) {
    switch (code.kind) {
        case SentCode::ScanCode:
            return scan(code.code, code.flag, false, true, out);
        case SentCode::Unicode:
            return unicode(code.character, true, out);
        case SentCode::UsLayout:
            // The reverse of press: the key goes up while Shift is still down.
            if (auto r = scan(code.code, false, false, true, out); !r) return r;
            if (code.flag) return scan(kShiftLeft, false, false, true, out);
            return {};
        default:
            return {};
    }
}

Status InputState::scan(std::uint8_t code, bool extended, bool extended1, bool release,
                        FixedIoBuffer& out) {
    std::uint8_t modifier = 0;
    std::uint8_t shift = 0;
    // Finds which held bit the key stands for, if any. The E0 prefix tells right Control and Alt
    // from left; the Windows codes count only with it and the Shift codes only without it. Other
    // keys leave both masks at 0, so the updates below change nothing.
    if (!extended1) {
        if (code == kControl)
            modifier = extended ? 0x02 : 0x01;
        else if (code == kAlt)
            modifier = extended ? 0x08 : 0x04;
        else if (extended && code == kWindowsLeft)
            modifier = 0x10;
        else if (extended && code == kWindowsRight)
            modifier = 0x20;
        else if (!extended && code == kShiftLeft)
            shift = 0x01;
        else if (!extended && code == kShiftRight)
            shift = 0x02;
    }
    // The record goes in first: if the buffer refuses it, the held bits still describe what was
    // sent.
    if (auto r =
            appended(outbound::append_record(out, rec::Key{code, extended, extended1, release}));
        !r)
        return r;
    if (release) {
        held_modifiers_ &= static_cast<std::uint8_t>(~modifier);
        held_shifts_ &= static_cast<std::uint8_t>(~shift);
    } else {
        held_modifiers_ |= modifier;
        held_shifts_ |= shift;
    }
    return {};
}

Status InputState::unicode(char32_t c, bool release, FixedIoBuffer& out) {
    // A Unicode record carries 16 bits, so higher characters go out as a surrogate pair, high half
    // first. For U+1F600, v is 0xF600, which gives 0xD83D and 0xDE00.
    if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        const auto high = static_cast<std::uint16_t>(0xD800 + (v >> 10));
        const auto low = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
        if (auto r = appended(outbound::append_record(out, rec::Unicode{high, release})); !r)
            return r;
        return appended(outbound::append_record(out, rec::Unicode{low, release}));
    }
    return appended(
        outbound::append_record(out, rec::Unicode{static_cast<std::uint16_t>(c), release}));
}

// ---------------------------------------------------------------- pointer

Status InputState::motion(double x, double y, FixedIoBuffer& out) {
    const std::pair<std::uint16_t, std::uint16_t> at{wire_coordinate(x), wire_coordinate(y)};
    // position_ starts empty, so the first move is sent even to 0,0. Comparing after rounding
    // drops moves within a pixel: 10.2 and 10.4 are both 10.
    if (position_ == at) return {};
    if (auto r = appended(
            outbound::append_record(out, rec::Pointer{outbound::kPtrMove, at.first, at.second}));
        !r)
        return r;
    // Stored only after the append succeeded, so a refused move is tried again by the next event
    // at that position.
    position_ = at;
    return {};
}

Status InputState::pointer(std::uint16_t flags, FixedIoBuffer& out) {
    // Button and wheel records repeat the last position sent, or 0,0 before any move.
    const auto [x, y] = position_.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0});
    return appended(outbound::append_record(out, rec::Pointer{flags, x, y}));
}

Status InputState::extended_pointer(std::uint16_t flags, FixedIoBuffer& out) {
    const auto [x, y] = position_.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0});
    return appended(outbound::append_record(out, rec::ExtendedPointer{flags, x, y}));
}

Status InputState::button(const vi::Button& b, FixedIoBuffer& out) {
    // The move goes first, because the button records below take their coordinates from position_.
    if (auto r = motion(b.x, b.y, out); !r) return r;
    // Sends one record for each difference between the event's mask and the held set, so a change
    // missed earlier is made good by the next button event. With left held and an event mask of
    // 0x04, left is released, then right is pressed, and the held set goes from 0x01 to 0x02.
    for (const auto& bits : kButtons) {
        const bool pressed = (b.buttons & bits.mask) != 0;
        const bool held = (held_buttons_ & bits.held) != 0;
        if (pressed == held) continue;
        if (bits.x_button) {
            // Skipped before the held set is updated, so an X button the host can't take is not
            // recorded as pressed.
            if ((host_flags_ & kInputMouseX) == 0) continue;
            if (auto r = extended_pointer(
                    static_cast<std::uint16_t>(bits.flag | (pressed ? outbound::kPtrXDown : 0)),
                    out);
                !r)
                return r;
        } else {
            // A record without the down flag is a release.
            if (auto r = pointer(
                    static_cast<std::uint16_t>(bits.flag | (pressed ? outbound::kPtrDown : 0)),
                    out);
                !r)
                return r;
        }
        if (pressed)
            held_buttons_ |= bits.held;
        else
            held_buttons_ &= static_cast<std::uint8_t>(~bits.held);
    }
    return {};
}

Status InputState::scroll(const vi::Scroll& s, FixedIoBuffer& out) {
    // A precise device reports points; its line deltas are what a wheel
    // would have said.
    const double dy = s.precise ? s.line_y : s.delta_y;
    const double dx = s.precise ? s.line_x : s.delta_x;
    // Non-finite deltas are dropped here, since a NaN added to the running total would stay in it.
    if (std::isfinite(dy)) {
        // Fractions of a click add up across events. Three deltas of 0.4 make 48, 96 and 144: the
        // third sends one click and leaves 24.
        wheel_vertical_ += dy * kWheelClick;
        if (auto r = wheel_events(wheel_vertical_, outbound::kPtrWheel, out); !r) return r;
    }
    if (std::isfinite(dx) && (host_flags_ & kInputMouseHWheel) != 0) {
        // Positive horizontal deltas scroll left; the wheel turns right for
        // positive rotations.
        wheel_horizontal_ += dx * -kWheelClick;
        if (auto r = wheel_events(wheel_horizontal_, outbound::kPtrHWheel, out); !r) return r;
    }
    return {};
}

Status InputState::wheel_events(double& remainder, std::uint16_t flag, FixedIoBuffer& out) {
    // Whole clicks only: hosts that turn wheel events into button clicks
    // would make every fraction a full click.
    for (int i = 0; i < kMaxWheelEvents; ++i) {
        int rotation = 0;
        if (remainder >= kWheelClick)
            rotation = kWheelClick;
        else if (remainder <= -kWheelClick)
            rotation = -kWheelClick;
        if (rotation == 0) return {};
        // The rotation is a nine-bit two's complement number whose sign bit is the negative flag.
        // For -120 the low byte is 256 - 120 = 0x88.
        const std::uint16_t bits = rotation < 0
                                       ? static_cast<std::uint16_t>(outbound::kPtrWheelNegative |
                                                                    ((256 + rotation) & 0xFF))
                                       : static_cast<std::uint16_t>(rotation);
        if (auto r = pointer(static_cast<std::uint16_t>(flag | bits), out); !r) return r;
        remainder -= rotation;
    }
    // Reached only after the full 16 events. What is left is cut to one click, so a huge delta
    // does not keep scrolling later: 20 clicks are 2400, 16 events use 1920, and the remaining 480
    // become 120.
    remainder = std::clamp(remainder, -double(kWheelClick), double(kWheelClick));
    return {};
}

// Keys go first, then buttons, which are released at the last position sent. The Caps Lock state,
// the position and the wheel totals are kept.
Status InputState::release_all(FixedIoBuffer& out) {
    for (auto& slot : sent_) {
        if (slot.kind == SentCode::NotHeld) continue;
        const SentCode held = slot;
        slot = SentCode{};
        if (auto r = release(held, out); !r) return r;
    }
    for (const auto& bits : kButtons) {
        if ((held_buttons_ & bits.held) == 0) continue;
        // The flag without its down bit is the release, as in button().
        Status r = bits.x_button ? extended_pointer(bits.flag, out) : pointer(bits.flag, out);
        if (!r) return r;
        held_buttons_ &= static_cast<std::uint8_t>(~bits.held);
    }
    return {};
}

}  // namespace rdp_engine::input
