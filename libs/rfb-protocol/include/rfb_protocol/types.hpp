#pragma once
// Fixed records of the RFB opening phase: version banner, pixel format,
// the Apple ServerInit prefix, session info and session selection. Every
// parser is a pure function over a byte slice: with too few bytes it answers
// NeedMore with the number of bytes still missing and consumes nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::types {

using rfb_protocol::ProtocolError;
using rfb_protocol::ProtocolErrorKind;
using rfb_protocol::RfbVersion;

using Bytes = std::span<const std::uint8_t>;
template <class T>
using Parsed = runtime::Result<T, ProtocolError>;

// A rectangle on the wire: four unsigned 16-bit values.
struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Four bytes blue, green, red, alpha.
using Bgra = std::array<std::uint8_t, 4>;

// RFB PIXEL_FORMAT. Only ever built by `parse` (or `make`, which applies
// the same rules), so the maxima are nonzero and every field fits.
struct WirePixelFormat {
    std::uint8_t bits_per_pixel = 32;
    std::uint8_t depth = 24;
    bool big_endian = false;
    bool true_color = true;
    std::uint16_t red_max = 255, green_max = 255, blue_max = 255;
    std::uint8_t red_shift = 16, green_shift = 8, blue_shift = 0;

    bool operator==(const WirePixelFormat&) const = default;

    static Parsed<WirePixelFormat> parse(Bytes bytes);
    // The 16-byte wire form (flags as 0/1, padding zero).
    std::array<std::uint8_t, 16> to_wire() const;
    // True when the format satisfies every acceptance rule of `parse`.
    bool is_acceptable() const;
    std::size_t bytes_per_pixel() const { return bits_per_pixel / 8u; }
    // One pixel of this format to B, G, R, 255.
    Parsed<Bgra> decode_bgra(Bytes pixel) const;
};

struct AppleServerInitCapabilities {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> capabilities{};

    bool operator==(const AppleServerInitCapabilities&) const = default;

    // Reads the 22-byte prefix of the ServerInit name field; also answers the
    // rest of the input (the desktop name).
    static Parsed<std::pair<AppleServerInitCapabilities, Bytes>> parse_prefix(Bytes bytes);
};

// Bit of AppleServerInitCapabilities::flags announcing an AppleSessionInfo
// record after ServerInit.
inline constexpr std::uint32_t kAppleSessionInfoFollows = 4;

struct AppleSessionInfo {
    static constexpr std::size_t kWireSize = 76;

    std::uint16_t info_word = 0;
    std::uint32_t allowed = 0;
    std::string console_user;

    bool operator==(const AppleSessionInfo&) const = default;

    static Parsed<AppleSessionInfo> parse(Bytes bytes);
};

struct AppleSessionSelectAck {
    std::optional<AppleSessionInfo> session_info;
    bool silent = false;
    bool accepted = false;
    std::uint8_t status = 0;

    bool operator==(const AppleSessionSelectAck&) const = default;

    static Parsed<AppleSessionSelectAck> parse_payload(Bytes bytes);
};

// The 74-byte session-select message; the user name is cut to 63 bytes at a
// character boundary.
std::array<std::uint8_t, 74> encode_apple_session_select(std::uint8_t choice,
                                                         std::string_view user_name);

}  // namespace rfb_protocol::types
