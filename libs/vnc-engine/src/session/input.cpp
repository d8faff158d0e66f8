/*
 * Turns viewer input events into client messages appended to a caller's buffer. `serialize` picks
 * the handler for each event; keys pass through `key_event` and the press and release bookkeeping
 * to `send_key`, while motion, buttons and wheel clicks end in `pointer`. Both of those write an
 * 18-byte encrypted message when a cipher is set and a plain RFB message otherwise. Position,
 * button mask, held modifiers and pressed keysyms persist between events, so events must arrive in
 * the order they happened. That state is also what lets `release_all` lift whatever is still held.
 */
#include "session/input.hpp"

#include <cmath>
#include <limits>

#include "logging/log.hpp"
#include "rfb_protocol/client.hpp"
#include "session/keys.hpp"

namespace vnc_engine::session::input {

namespace {

namespace client = rfb_protocol::client;
using namespace viewer_core::input;

constexpr std::uint32_t kCapsLockKeysym = 0xFFE5;
constexpr std::uint16_t kCapsLockAppleCode = 57;
constexpr std::uint32_t kLevel3ShiftKeysym = 0xFE03;  // ISO_Level3_Shift

// Clamps before the cast, because converting a double outside the range of the integer type is
// undefined behaviour. For a 16-bit result 40000.0 gives 32767, -2.5 gives -3 and NaN gives 0.
template <typename Int>
Int saturate_round(double v) noexcept {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (r >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(r);
}

// Most significant byte first, as RFB sends its integers; 0x1234 is stored as 0x12, 0x34.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Scales a position in the transmitted picture to the desktop so that the first and last pixels of
// both coincide, rounding to nearest. With 960 transmitted for 1920, position 100 gives (100 *
// 1919 + 479) / 959 = 200, and 959 gives 1919. The largest 16-bit inputs still fit the 32-bit
// product. A transmitted size of 0 or 1 returns early, since the divisor would be unusable.
std::uint16_t map_axis(std::uint16_t v, std::uint16_t desktop, std::uint16_t transmitted) {
    if (desktop == 0 || transmitted <= 1) return 0;
    const std::uint32_t t = transmitted - 1u;
    const std::uint32_t mapped = (std::uint32_t{v} * (desktop - 1u) + t / 2) / t;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(mapped, desktop - 1u));
}

// Modifier bits of the remapped keys.
constexpr std::uint8_t kAltRightBit = 0x20;
// One bit per side of each modifier, so releasing the left key leaves the right one held. Keys
// that are no modifier give 0 and change nothing when merged into `modifiers_`.
std::uint8_t modifier_bit(Key k) {
    switch (k) {
        case Key::MetaLeft:
            return 0x01;
        case Key::MetaRight:
            return 0x02;
        case Key::ControlLeft:
            return 0x04;
        case Key::ControlRight:
            return 0x08;
        case Key::AltLeft:
            return 0x10;
        case Key::AltRight:
            return kAltRightBit;
        default:
            return 0;
    }
}

}  // namespace

// Infinities, NaN and negative values all become 0, and values that round to 65535 or more stop at
// 65535, so the cast stays within range.
std::uint16_t wire_coordinate(double value) noexcept {
    if (!std::isfinite(value) || value <= 0) return 0;
    const double r = std::round(value);
    return r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
}

InputState::InputState(std::optional<auth::AppleInputCipher> cipher, InputSettings settings,
                       MonotonicClock clock)
    : cipher_(std::move(cipher)), settings_(settings), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Forgetting the last event makes the first message under the new cipher carry an interval of 0.
void InputState::set_cipher(auth::AppleInputCipher cipher) {
    cipher_.reset();
    cipher_.emplace(std::move(cipher));
    last_event_.reset();
}

// Keeps a geometry only when the transmitted picture is non-empty and smaller than the desktop in
// both directions. Anything else clears it, and positions then go out unscaled.
void InputState::set_geometry(std::optional<DisplayGeometry> g) {
    if (g && g->transmitted_width != 0 && g->transmitted_height != 0 &&
        g->transmitted_width < g->desktop_width && g->transmitted_height < g->desktop_height)
        geometry_ = g;
    else
        geometry_.reset();
}

Status InputState::append(std::span<const std::uint8_t> bytes, FixedIoBuffer& out) {
    auto r = out.append(bytes);
    if (!r) return runtime::Err{SessionError::from(r.error())};
    return {};
}

// Reading the interval also restarts it, so call this exactly once for each message sent. The
// first event gives 0, as does a clock that has not advanced, and gaps beyond 32 bits (about 71
// minutes) stay at the maximum.
std::uint32_t InputState::micros_since_last() {
    const auto now = clock_();
    std::uint32_t micros = 0;
    if (last_event_ && now > *last_event_) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - *last_event_).count();
        micros = us >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
    }
    last_event_ = now;
    return micros;
}

std::pair<std::uint16_t, std::uint16_t> InputState::mapped_position() const noexcept {
    if (!geometry_) return {x_, y_};
    return {map_axis(x_, geometry_->desktop_width, geometry_->transmitted_width),
            map_axis(y_, geometry_->desktop_height, geometry_->transmitted_height)};
}

// Sends the remembered position with the given mask. While a drop is held, the lowest button bit
// is added whatever the caller passes.
Status InputState::pointer(std::uint8_t mask, FixedIoBuffer& out) {
    auto [x, y] = mapped_position();
    std::uint8_t m = mask | (drop_held_ ? 1 : 0);
    if (settings_.apple_host) {
        // An Apple host takes the second and third buttons in the opposite order, so bits 1 and 2
        // trade places: 0x02 goes out as 0x04, and 0x05 as 0x03. The wheel bits above them are
        // untouched.
        const std::uint8_t b1 = (m >> 1) & 1, b2 = (m >> 2) & 1;
        m = static_cast<std::uint8_t>((m & ~0x06) | (b1 << 2) | (b2 << 1));
    }
    if (cipher_) {
        // With fewer than 18 bytes free, blank bytes go to `append` for its result. This happens
        // before the interval restarts or the cipher encrypts a block, so neither advances for an
        // event that was not written.
        if (out.capacity() - out.len() < 18) return append(std::array<std::uint8_t, 18>{}, out);
        std::array<std::uint8_t, 18> msg{};
        msg[0] = 16;
        // Only this 16-byte block is encrypted; the two bytes before it travel in the clear. The
        // pointer fills offsets 6 to 15: interval, 0xFF, mask, x, y.
        std::array<std::uint8_t, 16> block{};
        put32(block.data() + 6, micros_since_last());
        block[10] = 0xFF;
        block[11] = m;
        put16(block.data() + 12, x);
        put16(block.data() + 14, y);
        cipher_->encrypt_block(block);
        std::copy(block.begin(), block.end(), msg.begin() + 2);
        return append(msg, out);
    }
    return append(client::encode_pointer_event(m, x, y), out);
}

// Writes one key transition and leaves the pressed list alone, so callers that need a later
// release must record the keysym themselves. The Apple key code is carried by the encrypted form
// alone; the plain key event drops it.
Status InputState::send_key(std::uint32_t keysym, bool down,
                            std::optional<std::uint16_t> apple_code, FixedIoBuffer& out) {
    if (cipher_) {
        if (out.capacity() - out.len() < 18) return append(std::array<std::uint8_t, 18>{}, out);
        std::array<std::uint8_t, 18> msg{};
        msg[0] = 16;
        msg[1] = apple_code ? 1 : 0;
        // Offsets 0 to 9 hold 0xFF, the direction, the keysym and the interval. The last four
        // bytes stay zero unless there is an Apple key code, which byte 1 of the message also
        // flags.
        std::array<std::uint8_t, 16> block{};
        block[0] = 0xFF;
        block[1] = down ? 1 : 0;
        put32(block.data() + 2, keysym);
        put32(block.data() + 6, micros_since_last());
        if (apple_code) {
            put16(block.data() + 12, 0x002C);
            put16(block.data() + 14, *apple_code);
        }
        cipher_->encrypt_block(block);
        std::copy(block.begin(), block.end(), msg.begin() + 2);
        return append(msg, out);
    }
    return append(client::encode_key_event(keysym, down), out);
}

// The cases are tried in a fixed order: third-level shift, group switch, Caps Lock, then modifiers
// and ordinary keys. The first three return before role remapping and never touch `modifiers_`.
Status InputState::key_event(const KeyInput& input, FixedIoBuffer& out) {
    Key key = input.key;
    const bool down = input.down;
    const std::optional<char32_t> ch = input.character;
    const bool apple = settings_.apple_host;
    if (input.alt_graph) {
        // The layout's third level (AltGr): it chooses the characters the
        // host gets, so it is no Alt or Command that would ask for US
        // letters, and no Option key of a Mac.
        if (down) return press_key(key, kLevel3ShiftKeysym, std::nullopt, out);
        return release_key(key, kLevel3ShiftKeysym, std::nullopt, out);
    }
    if (input.group_switch) {
        // The layout's own switch to another group (Shift with Alt held,
        // under the common toggle): an X host gets the switch, as the X
        // clients of the local display see the key, and no modifier or
        // lock of its own. An Apple host gets the key itself, but no Caps
        // Lock: the key switched no lock.
        if (!apple) {
            if (down) return press_key(key, *input.group_switch, std::nullopt, out);
            return release_key(key, *input.group_switch, std::nullopt, out);
        }
        if (key == Key::CapsLock) return {};
    }
    if (key == Key::CapsLock) {
        // `down` is compared with the remembered lock state, so a repeat sends nothing. Each
        // change is one transition for an Apple host, but a full press and release for others.
        // Neither enters the pressed list, so `release_all` does not send a Caps Lock release.
        if (down == caps_lock_) return {};
        caps_lock_ = down;
        if (apple) return send_key(kCapsLockKeysym, down, kCapsLockAppleCode, out);
        VC_TRY(send_key(kCapsLockKeysym, true, kCapsLockAppleCode, out));
        return send_key(kCapsLockKeysym, false, kCapsLockAppleCode, out);
    }
    std::optional<std::uint32_t> keysym;
    bool have_keysym = false;
    const bool right = key == Key::AltRight || key == Key::ControlRight || key == Key::MetaRight;
    int family = -1;  // index into the roles: Command, Option, Control
    if (key == Key::MetaLeft || key == Key::MetaRight) family = 0;
    if (key == Key::AltLeft || key == Key::AltRight) family = 1;
    if (key == Key::ControlLeft || key == Key::ControlRight) family = 2;
    if (family >= 0) {
        // The role replaces the key but keeps its side: with roles[1] equal to 2, the right Alt
        // key is handled as the right Control key from here on.
        switch (settings_.roles[static_cast<std::size_t>(family)]) {
            case 0:
                key = right ? Key::MetaRight : Key::MetaLeft;
                break;
            case 1:
                key = right ? Key::AltRight : Key::AltLeft;
                break;
            default:
                key = right ? Key::ControlRight : Key::ControlLeft;
                break;
        }
        if (down) {
            modifiers_ |= modifier_bit(key);
            // A modifier's own keysym is looked up as if a modifier were already held, and the
            // result is kept so that the general lookup below does not replace it.
            keysym = keys::key_keysym(key, ch, true, apple);
            have_keysym = true;
        } else {
            modifiers_ &= static_cast<std::uint8_t>(~modifier_bit(key));
        }
    }
    // The right Alt key of a layout without a third level (Russian, for
    // one) leaves an X host the character the layout gives with it held,
    // as the X server's own clients get it; the other modifiers ask for
    // the US layout's.
    const std::uint8_t us_modifiers = apple ? 0xFF : static_cast<std::uint8_t>(~kAltRightBit);
    // `modifiers_` already reflects this event. For a host that is not Apple, right Alt alone
    // gives 0x20 & 0xDF = 0 and keeps the layout's character; with left Control added, 0x24 & 0xDF
    // = 0x04 selects the US one.
    const bool use_us = (modifiers_ & us_modifiers) != 0;
    if (down) {
        if (!have_keysym) keysym = keys::key_keysym(key, ch, use_us, apple);
        // A key without a keysym is dropped before it is recorded, so nothing is left to release.
        if (!keysym) return {};
        return press_key(key, *keysym, keys::key_apple_code(key), out);
    }
    return release_key(key, keys::key_keysym(key, ch, use_us, apple), keys::key_apple_code(key),
                       out);
}

// Keeps two records: `pressed_` lists distinct keysyms for `release_all`, and `table_` remembers
// which keysym each key was pressed with. An auto-repeat finds its entries, adds none, and is
// still sent.
Status InputState::press_key(Key key, std::uint32_t keysym, std::optional<std::uint16_t> apple_code,
                             FixedIoBuffer& out) {
    bool known = false;
    for (std::size_t i = 0; i < pressed_len_; ++i) known = known || pressed_[i] == keysym;
    if (!known) {
        // Refused before anything is sent, so every press sent from here has an entry that
        // `release_all` can lift.
        if (pressed_len_ == kMaxPressed)
            return runtime::Err{
                SessionError{session_core::error::SessionErrorKind::InputBackpressure,
                             "too many simultaneously pressed keys"}};
        pressed_[pressed_len_++] = keysym;
    }
    bool updated = false;
    for (std::size_t i = 0; i < table_len_; ++i) {
        if (table_[i].first == key) {
            table_[i].second = keysym;
            updated = true;
            break;
        }
    }
    // When the table is full the press still goes out; its release then falls back to the keysym
    // computed at that time.
    if (!updated && table_len_ < kMaxPressed) table_[table_len_++] = {key, keysym};
    return send_key(keysym, true, apple_code, out);
}

Status InputState::release_key(Key key, std::optional<std::uint32_t> keysym,
                               std::optional<std::uint16_t> apple_code, FixedIoBuffer& out) {
    // The keysym its press was sent with, when recorded; otherwise the one
    // the key would have now.
    for (std::size_t i = 0; i < table_len_; ++i) {
        if (table_[i].first == key) {
            keysym = table_[i].second;
            for (std::size_t j = i + 1; j < table_len_; ++j) table_[j - 1] = table_[j];
            --table_len_;
            break;
        }
    }
    if (!keysym) return {};
    for (std::size_t i = 0; i < pressed_len_; ++i) {
        // The keysym may be absent here, for example after `release_all`; the release is sent
        // regardless.
        if (pressed_[i] == *keysym) {
            for (std::size_t j = i + 1; j < pressed_len_; ++j) pressed_[j - 1] = pressed_[j];
            --pressed_len_;
            break;
        }
    }
    return send_key(*keysym, false, apple_code, out);
}

// Presses and lifts one extra button around the current mask, so buttons being held stay held in
// both messages.
Status InputState::click(std::uint8_t bit, FixedIoBuffer& out) {
    VC_TRY(pointer(static_cast<std::uint8_t>(button_mask_ | bit), out));
    return pointer(button_mask_, out);
}

// Without gestures, scrolling becomes clicks of the wheel buttons, with fractions kept in `rem_x_`
// and `rem_y_`. With gestures, the deltas and phases travel in a single Apple scroll message and
// the remainders are not used.
Status InputState::scroll(const Scroll& s, FixedIoBuffer& out) {
    logging::debug("vnc_engine::session::input", "scroll serialized",
                   logging::field("gestures", settings_.gestures),
                   logging::field("delta_x", s.delta_x), logging::field("delta_y", s.delta_y),
                   logging::field("line_x", s.line_x), logging::field("line_y", s.line_y),
                   logging::field("precise", s.precise), logging::field("phase", s.phase),
                   logging::field("momentum_phase", s.momentum_phase), logging::field("x", x_),
                   logging::field("y", y_), logging::field("button_mask", button_mask_),
                   logging::field("drop_held", drop_held_));
    if (!settings_.gestures) {
        if (s.precise) {
            // A precise device reports points; its line deltas are what a
            // wheel would have said. A reversal throws away what was left of
            // the other direction.
            const double lx = std::isfinite(s.line_x) ? s.line_x : 0;
            const double ly = std::isfinite(s.line_y) ? s.line_y : 0;
            if ((lx > 0 && rem_x_ < 0) || (lx < 0 && rem_x_ > 0)) rem_x_ = 0;
            if ((ly > 0 && rem_y_ < 0) || (ly < 0 && rem_y_ > 0)) rem_y_ = 0;
            rem_x_ += lx;
            rem_y_ += ly;
        } else {
            if (std::isfinite(s.delta_x)) rem_x_ += s.delta_x;
            if (std::isfinite(s.delta_y)) rem_y_ += s.delta_y;
        }
        // At most 16 clicks per event, vertical ones first. A remainder of 2.5 in `rem_y_` sends
        // two clicks of 0x08 and leaves 0.5 for the next event.
        for (int i = 0; i < 16; ++i) {
            std::uint8_t bit = 0;
            if (rem_y_ >= 1)
                rem_y_ -= 1, bit = 0x08;
            else if (rem_y_ <= -1)
                rem_y_ += 1, bit = 0x10;
            else if (rem_x_ >= 1)
                rem_x_ -= 1, bit = 0x20;
            else if (rem_x_ <= -1)
                rem_x_ += 1, bit = 0x40;
            else
                break;
            VC_TRY(click(bit, out));
        }
        if (s.precise) {
            // Never carry whole clicks over from a precise device.
            rem_x_ = std::fmod(rem_x_, 1.0);
            // `fmod` keeps the sign and drops whole steps: 20 lines from a precise device send 16
            // clicks, and the 4 left over are discarded. For an ordinary wheel they stay and go
            // out with the next event.
            rem_y_ = std::fmod(rem_y_, 1.0);
        }
        return {};
    }
    client::AppleScrollWheel w;
    w.shorts = {static_cast<std::uint16_t>(saturate_round<std::int16_t>(s.line_x)),
                static_cast<std::uint16_t>(saturate_round<std::int16_t>(s.line_y)), 0};
    const double scale = s.precise ? 1.0 : 10.0;
    // Goes through a signed 32-bit value so that negative deltas keep their two's complement bits,
    // and oversized ones stop at the limits.
    auto word = [](double v) {
        return static_cast<std::uint32_t>(saturate_round<std::int32_t>(v));
    };
    // The tests run from the lowest bit up and the first match wins, so a phase of 1 | 4 is sent
    // as 1. An input with none of these bits is sent as 0.
    std::uint32_t phase = 0;
    if (s.phase & 1)
        phase = 1;
    else if (s.phase & 4)
        phase = 2;
    else if (s.phase & 8)
        phase = 4;
    else if (s.phase & 16)
        phase = 8;
    else if (s.phase & 32)
        phase = 128;
    std::uint32_t momentum = 0;
    if (s.momentum_phase & 1)
        momentum = 1;
    else if (s.momentum_phase & 4)
        momentum = 2;
    else if (s.momentum_phase & (8 | 16))
        momentum = 3;
    const std::uint32_t flags = (s.precise ? 2u : 0u) | (s.inverted ? 4u : 0u);
    // Line deltas are sent as 16.16 fixed point: 1.5 becomes 98304 and -1 becomes 0xFFFF0000.
    w.words = {word(s.line_x * 65536.0),
               word(s.line_y * 65536.0),
               0,
               word(s.delta_x * scale),
               word(s.delta_y * scale),
               0,
               phase,
               momentum,
               0,
               flags};
    auto [x, y] = mapped_position();
    w.x = x;
    w.y = y;
    return append(client::encode_apple_gesture_scroll_wheel(w), out);
}

// Kinds 0 and 1 are a sequence: stage 0 opens it, stage 1 carries the amount, and any other stage
// closes it. Kind 2 is a single message. Without gesture support the event is dropped, with no
// substitute clicks.
Status InputState::gesture(const Gesture& g, FixedIoBuffer& out) {
    if (!settings_.gestures) return {};
    auto [x, y] = mapped_position();
    switch (g.kind) {
        case 0:
        case 1:
            if (g.stage == 0)
                return append(client::encode_apple_gesture_boundary(true, g.value, x, y), out);
            if (g.stage == 1)
                return g.kind == 0
                           ? append(client::encode_apple_gesture_magnify(x, y, g.amount), out)
                           : append(client::encode_apple_gesture_rotation(x, y, g.amount), out);
            return append(client::encode_apple_gesture_boundary(false, g.value, x, y), out);
        case 2:
            return append(client::encode_apple_gesture_smart_magnify(x, y), out);
        default:
            return {};
    }
}

// Lifts the recorded keysyms and then the buttons at the last known position. The records are
// emptied first, so the loop works from a copy, and a second call sends nothing until new input
// arrives.
Status InputState::release_all(FixedIoBuffer& out) {
    std::array<std::uint32_t, kMaxPressed> taken = pressed_;
    const std::size_t n = pressed_len_;
    pressed_len_ = 0;
    table_len_ = 0;
    modifiers_ = 0;
    for (std::size_t i = 0; i < n; ++i) VC_TRY(send_key(taken[i], false, std::nullopt, out));
    if (button_mask_ != 0) {
        button_mask_ = 0;
        VC_TRY(pointer(0, out));
    }
    return {};
}

// Moves to the drop position and sets `drop_held_`, which makes this and later pointer messages
// report the lowest button as pressed.
Status InputState::drop_press(double x, double y, FixedIoBuffer& out) {
    x_ = wire_coordinate(x);
    y_ = wire_coordinate(y);
    drop_held_ = true;
    return pointer(button_mask_, out);
}

Status InputState::serialize(const InputEvent& event, FixedIoBuffer& out, bool view_only) {
    // Returns before any state changes, so input ignored in view-only mode leaves no position,
    // button or key behind.
    if (view_only) return {};
    return std::visit(
        [&](const auto& e) -> Status {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, KeyInput>) {
                return key_event(e, out);
            } else if constexpr (std::is_same_v<T, Text>) {
                // Text has no physical key to come up later, so its press and release are sent
                // together and bypass the pressed records.
                const auto keysym = keys::character_keysym(e.character, settings_.apple_host);
                VC_TRY(send_key(keysym, true, std::nullopt, out));
                return send_key(keysym, false, std::nullopt, out);
            } else if constexpr (std::is_same_v<T, Motion> || std::is_same_v<T, Button>) {
                // The position is stored as well as sent, because scroll and gesture messages
                // reuse it. The mask replaces the previous one entirely, so each event must list
                // all the buttons held.
                x_ = wire_coordinate(e.x);
                y_ = wire_coordinate(e.y);
                button_mask_ = e.buttons;
                return pointer(button_mask_, out);
            } else if constexpr (std::is_same_v<T, Scroll>) {
                return scroll(e, out);
            } else if constexpr (std::is_same_v<T, Gesture>) {
                return gesture(e, out);
            } else {
                return release_all(out);
            }
        },
        event);
}

}  // namespace vnc_engine::session::input
