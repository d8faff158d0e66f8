/*
 * Builds the client's RFB messages, standard and Apple ones, as byte images; nothing is sent and
 * no state is kept. Fixed-size messages start as zeroed arrays in which an encoder sets only the
 * meaningful fields, so padding needs no code. The gesture encoders share one template that writes
 * the head and the coordinates, and those with a body fill the gap between. The two encoders that
 * return a Result check their counts before they write anything.
 */
#include "rfb_protocol/client.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"
#include "wire.hpp"

namespace rfb_protocol::client {

using runtime::Err;
using wire::put16;
using wire::put32;

namespace {
void put_rect(std::uint8_t* p, Rect r) {
    put16(p, r.x);
    put16(p + 2, r.y);
    put16(p + 4, r.width);
    put16(p + 6, r.height);
}
std::uint8_t flag(bool b) {
    return b ? 1 : 0;
}

// Common head of every gesture message (type 23).
template <std::size_t N>
std::array<std::uint8_t, N> gesture(std::uint16_t kind, std::uint16_t x, std::uint16_t y) {
    std::array<std::uint8_t, N> out{};
    out[0] = 23;
    // The length leaves out the first four bytes, and the coordinates take the last four. For N =
    // 20 it is 16, with x at 16 and y at 18, which leaves offsets 8 to 15 for the caller's body; N
    // = 12 has no body, and a smaller N would overwrite the head.
    put16(&out[2], static_cast<std::uint16_t>(N - 4));
    put16(&out[4], 1);
    put16(&out[6], kind);
    put16(&out[N - 4], x);
    put16(&out[N - 2], y);
    return out;
}
}  // namespace

std::array<std::uint8_t, 20> encode_set_pixel_format(const WirePixelFormat& format) {
    // The message type is 0, so the zeroed first byte already holds it; three padding bytes follow
    // before the format.
    std::array<std::uint8_t, 20> out{};
    const auto pf = format.to_wire();
    std::memcpy(&out[4], pf.data(), pf.size());
    return out;
}

runtime::Result<std::size_t, ProtocolError> encode_set_encodings(
    std::span<const std::int32_t> encodings, std::span<std::uint8_t> out) {
    const std::size_t n = encodings.size();
    // The count is tested first, which keeps 4 * n from wrapping and lets n fit its 16-bit field.
    // An empty list is valid and gives a bare four-byte header.
    if (n > 65535 || out.size() < 4 + 4 * n)
        return Err{ProtocolError::limit("client encoding list")};
    const std::size_t length = 4 + 4 * n;
    std::fill_n(out.begin(), length, std::uint8_t{0});
    out[0] = 2;
    put16(&out[2], static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        put32(&out[4 + 4 * i], static_cast<std::uint32_t>(encodings[i]));
    return length;
}

std::array<std::uint8_t, 10> encode_framebuffer_update_request(Rect rect, bool incremental) {
    std::array<std::uint8_t, 10> out{3, flag(incremental)};
    put_rect(&out[2], rect);
    return out;
}

std::array<std::uint8_t, 8> encode_key_event(std::uint32_t keysym, bool down) {
    std::array<std::uint8_t, 8> out{4, flag(down)};
    put32(&out[4], keysym);
    return out;
}

std::array<std::uint8_t, 6> encode_pointer_event(std::uint8_t mask, std::uint16_t x,
                                                 std::uint16_t y) {
    std::array<std::uint8_t, 6> out{5, mask};
    put16(&out[2], x);
    put16(&out[4], y);
    return out;
}

// Only the eight-byte header; the caller has to send exactly length bytes of text after it.
std::array<std::uint8_t, 8> encode_client_cut_text_header(std::uint32_t length) {
    std::array<std::uint8_t, 8> out{6};
    put32(&out[4], length);
    return out;
}

std::array<std::uint8_t, 10> encode_apple_set_server_scaling(double scale) {
    std::array<std::uint8_t, 10> out{8};
    wire::put_f64(&out[2], scale);
    return out;
}

std::array<std::uint8_t, 16> encode_apple_auto_framebuffer_update(Rect rect, bool enable) {
    std::array<std::uint8_t, 16> out{9};
    put16(&out[2], 1);
    // Runs against the usual flag sense: zero enables and all ones disables. The rectangle is
    // written in both cases.
    put32(&out[4], enable ? 0u : 0xFFFFFFFFu);
    put_rect(&out[8], rect);
    return out;
}

std::array<std::uint8_t, 8> encode_apple_clipboard_request(bool f, std::uint32_t value) {
    std::array<std::uint8_t, 8> out{11, flag(f)};
    put32(&out[4], value);
    return out;
}

std::array<std::uint8_t, 8> encode_apple_set_display(std::optional<std::uint32_t> display_id) {
    // Byte 1 is set when no display is given, which keeps that case apart from a display whose id
    // is 0, as both send 0 in the id field.
    std::array<std::uint8_t, 8> out{13, flag(!display_id)};
    put32(&out[4], display_id.value_or(0));
    return out;
}

std::array<std::uint8_t, 8> encode_apple_drag_event(std::uint32_t value) {
    std::array<std::uint8_t, 8> out{14};
    put32(&out[4], value);
    return out;
}

std::array<std::uint8_t, 4> encode_apple_auto_pasteboard(bool enable) {
    std::array<std::uint8_t, 4> out{21};
    // Off is 2, not 0, so this field cannot go through flag().
    put16(&out[2], enable ? 1 : 2);
    return out;
}

std::array<std::uint8_t, 16> encode_apple_gesture_boundary(bool begin, std::uint32_t value,
                                                           std::uint16_t x, std::uint16_t y) {
    auto out = gesture<16>(begin ? 1 : 2, x, y);
    put32(&out[8], value);
    return out;
}

std::array<std::uint8_t, 20> encode_apple_gesture_magnify(std::uint16_t x, std::uint16_t y,
                                                          double amount) {
    auto out = gesture<20>(3, x, y);
    wire::put_f64(&out[8], amount);
    return out;
}

std::array<std::uint8_t, 12> encode_apple_gesture_smart_magnify(std::uint16_t x, std::uint16_t y) {
    return gesture<12>(4, x, y);
}

std::array<std::uint8_t, 20> encode_apple_gesture_rotation(std::uint16_t x, std::uint16_t y,
                                                           double angle) {
    auto out = gesture<20>(5, x, y);
    wire::put_f64(&out[8], angle);
    return out;
}

std::array<std::uint8_t, 58> encode_apple_gesture_scroll_wheel(const AppleScrollWheel& w) {
    auto out = gesture<58>(11, w.x, w.y);
    // The body spans offsets 8 to 53: room for three 16-bit values up to 13, then ten 32-bit words
    // from 14. Longer arrays would run into the next field or the coordinates.
    for (std::size_t i = 0; i < w.shorts.size(); ++i) put16(&out[8 + 2 * i], w.shorts[i]);
    for (std::size_t i = 0; i < w.words.size(); ++i) put32(&out[14 + 4 * i], w.words[i]);
    return out;
}

std::array<std::uint8_t, 66> encode_apple_viewer_info(std::uint16_t value16, std::uint32_t value32,
                                                      const U32Triple& first,
                                                      const U32Triple& second,
                                                      std::span<const std::uint8_t> types) {
    std::array<std::uint8_t, 66> out{33};
    put16(&out[2], 62);
    put16(&out[4], value16);
    put32(&out[6], value32);
    for (std::size_t i = 0; i < 3; ++i) {
        put32(&out[10 + 4 * i], first[i]);
        put32(&out[22 + 4 * i], second[i]);
    }
    // A 256-bit map, highest bit first in each byte. Type 31 sets 0x01 in byte 37, and type 255
    // lands in byte 65, the last one. Duplicates are harmless because the bits are ORed in.
    for (std::uint8_t v : types) out[34 + v / 8] |= static_cast<std::uint8_t>(0x80u >> (v % 8));
    return out;
}

runtime::Result<std::vector<std::uint8_t>, ProtocolError> encode_apple_set_display_configuration(
    std::string_view name, std::uint32_t value1, std::uint32_t value2, std::uint16_t mode_index1,
    std::uint16_t mode_index2, std::span<const AppleDisplayMode> modes) {
    const std::size_t n = modes.size();
    if (n < 1 || n > 16) return Err{ProtocolError::limit("display configuration modes")};
    // Both indices count from zero into modes, so they must stay below n.
    if (mode_index1 >= n || mode_index2 >= n)
        return Err{ProtocolError::limit("display configuration mode index")};
    std::vector<std::uint8_t> out(168 + 28 * n, 0);
    out[0] = 29;
    // Two nested lengths: this one counts what follows offset 4, the one at offset 12 counts from
    // its own first byte to the end. Two modes make 224 bytes, with 220 here and 212 there.
    put16(&out[2], static_cast<std::uint16_t>(164 + 28 * n));
    put16(&out[4], 1);
    put16(&out[6], 1);
    put16(&out[12], static_cast<std::uint16_t>(156 + 28 * n));
    // The name has offsets 14 to 133 to itself; a limit of 119 bytes keeps the last of them zero,
    // so the name stays terminated.
    const std::size_t name_len = text::utf8_prefix_length(name, 119);
    std::memcpy(&out[14], name.data(), name_len);
    put32(&out[134], 1);
    put32(&out[138], 4);
    wire::put_f32(&out[142], 369.45456f);
    wire::put_f32(&out[146], 207.81818f);
    put32(&out[150], value1);
    put32(&out[154], value2);
    put16(&out[158], mode_index1);
    put16(&out[160], mode_index2);
    put32(&out[162], 7);
    put16(&out[166], static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // Each mode record takes 28 bytes: four 32-bit sizes, a 64-bit refresh rate and 32-bit
        // flags. The second one starts at 196.
        std::uint8_t* p = &out[168 + 28 * i];
        const AppleDisplayMode& m = modes[i];
        put32(p, m.width);
        put32(p + 4, m.height);
        put32(p + 8, m.second_width);
        put32(p + 12, m.second_height);
        wire::put_f64(p + 16, m.refresh_hz);
        put32(p + 24, m.flags);
    }
    return out;
}

}  // namespace rfb_protocol::client
