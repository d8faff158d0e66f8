#pragma once
// ProtocolError: the error of every parser, encoder and the decoder of the
// RFB component. Texts carried by LimitExceeded, Malformed and SinkRejected
// are fixed strings chosen where the failure happens, so a `const char*`
// to a string literal is enough and keeps the error trivially copyable.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace rfb_protocol {

struct ProtocolError;

// The RFB version of a banner ("RFB 003.008\n"). Parsing and writing the
// banner live with the other handshake records (types.cpp).
struct RfbVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    bool operator==(const RfbVersion&) const = default;

    // Reads the server's 12-byte banner; bytes after the twelfth are ignored.
    static runtime::Result<RfbVersion, ProtocolError> parse_banner(
        std::span<const std::uint8_t> bytes);
    // The client's 12-byte banner; numbers above 999 are written as 999.
    static std::array<std::uint8_t, 12> banner(std::uint16_t major, std::uint16_t minor);
    // "3.008", "3.889": the minor number always has three digits.
    std::string to_string() const;
};

enum class ProtocolErrorKind : std::uint8_t {
    NeedMore = 0,
    InvalidBanner = 1,
    UnsupportedVersion = 2,
    InvalidPixelFormat = 3,
    LimitExceeded = 4,
    DimensionsOverflow = 5,
    RectOutsideFramebuffer = 6,
    WireRectOutside = 7,
    FramebufferRectOutside = 8,
    UnsupportedMessageType = 9,
    UnsupportedEncoding = 10,
    Malformed = 11,
    SinkRejected = 12,
    InvalidUtf8 = 13,
};

struct ProtocolError {
    ProtocolErrorKind kind = ProtocolErrorKind::Malformed;
    // NeedMore: missing byte count.
    std::uint64_t missing = 0;
    // LimitExceeded, Malformed, SinkRejected: what was wrong (a literal).
    const char* what = "";
    // UnsupportedVersion.
    RfbVersion version{};
    // UnsupportedMessageType (u8) and UnsupportedEncoding (i32).
    std::int32_t code = 0;
    // WireRectOutside / FramebufferRectOutside.
    std::uint16_t rect_index = 0, rect_count = 0;
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t fb_width = 0, fb_height = 0;

    static ProtocolError need_more(std::uint64_t n) {
        ProtocolError e{ProtocolErrorKind::NeedMore};
        e.missing = n;
        return e;
    }
    static ProtocolError limit(const char* what) {
        ProtocolError e{ProtocolErrorKind::LimitExceeded};
        e.what = what;
        return e;
    }
    static ProtocolError malformed(const char* what) {
        ProtocolError e{ProtocolErrorKind::Malformed};
        e.what = what;
        return e;
    }
    static ProtocolError sink_rejected(const char* what) {
        ProtocolError e{ProtocolErrorKind::SinkRejected};
        e.what = what;
        return e;
    }
    static ProtocolError of(ProtocolErrorKind kind) { return ProtocolError{kind}; }

    // The fixed English display text.
    std::string text() const;

    bool operator==(const ProtocolError& o) const;
};

}  // namespace rfb_protocol
