#pragma once
// Messages the client sends to an RFB host. Every encoder is pure and
// byte-exact: integers big-endian, padding zero, flags written as 0 or 1.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rfb_protocol/types.hpp"

namespace rfb_protocol::client {

using types::Rect;
using types::WirePixelFormat;

std::array<std::uint8_t, 20> encode_set_pixel_format(const WirePixelFormat& format);
// Writes SetEncodings into `out`; answers the number of bytes written.
runtime::Result<std::size_t, ProtocolError> encode_set_encodings(
    std::span<const std::int32_t> encodings, std::span<std::uint8_t> out);
std::array<std::uint8_t, 10> encode_framebuffer_update_request(Rect rect, bool incremental);
std::array<std::uint8_t, 8> encode_key_event(std::uint32_t keysym, bool down);
std::array<std::uint8_t, 6> encode_pointer_event(std::uint8_t button_mask, std::uint16_t x,
                                                 std::uint16_t y);
// The 8-byte header; the caller writes the text bytes after it.
std::array<std::uint8_t, 8> encode_client_cut_text_header(std::uint32_t length);

std::array<std::uint8_t, 10> encode_apple_set_server_scaling(double scale);
std::array<std::uint8_t, 16> encode_apple_auto_framebuffer_update(Rect rect, bool enable);
std::array<std::uint8_t, 8> encode_apple_clipboard_request(bool flag, std::uint32_t value);
// No id: all displays.
std::array<std::uint8_t, 8> encode_apple_set_display(std::optional<std::uint32_t> display_id);
std::array<std::uint8_t, 8> encode_apple_drag_event(std::uint32_t value);
std::array<std::uint8_t, 4> encode_apple_auto_pasteboard(bool enable);

std::array<std::uint8_t, 16> encode_apple_gesture_boundary(bool begin, std::uint32_t value,
                                                           std::uint16_t x, std::uint16_t y);
std::array<std::uint8_t, 20> encode_apple_gesture_magnify(std::uint16_t x, std::uint16_t y,
                                                          double amount);
std::array<std::uint8_t, 12> encode_apple_gesture_smart_magnify(std::uint16_t x, std::uint16_t y);
std::array<std::uint8_t, 20> encode_apple_gesture_rotation(std::uint16_t x, std::uint16_t y,
                                                           double angle);

// The scroll-wheel record: the values are chosen by the input serialiser and
// written in this order without interpretation.
struct AppleScrollWheel {
    std::array<std::uint16_t, 3> shorts{};
    std::array<std::uint32_t, 10> words{};
    std::uint16_t x = 0, y = 0;
};
std::array<std::uint8_t, 58> encode_apple_gesture_scroll_wheel(const AppleScrollWheel& wheel);

using U32Triple = std::array<std::uint32_t, 3>;
// Viewer info (type 33); `message_types` are the server message types the
// client handles, set in a 256-bit field, most significant bit first.
std::array<std::uint8_t, 66> encode_apple_viewer_info(std::uint16_t value16, std::uint32_t value32,
                                                      const U32Triple& first,
                                                      const U32Triple& second,
                                                      std::span<const std::uint8_t> message_types);

struct AppleDisplayMode {
    double refresh_hz = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t second_width = 0, second_height = 0;
    std::uint8_t flags = 0;
};
runtime::Result<std::vector<std::uint8_t>, ProtocolError> encode_apple_set_display_configuration(
    std::string_view display_name, std::uint32_t value1, std::uint32_t value2,
    std::uint16_t mode_index1, std::uint16_t mode_index2, std::span<const AppleDisplayMode> modes);

}  // namespace rfb_protocol::client
