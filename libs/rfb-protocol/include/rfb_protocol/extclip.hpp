#pragma once
// Extended clipboard: capability and format negotiation and compressed text
// of any size, carried by cut-text messages with a negative length. Writers
// of the client's messages (type 6) and the reader of a received one (its
// flags and payload, as the server-message decoder delivers them).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::extclip {

template <class T>
using Result = runtime::Result<T, ProtocolError>;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Format bits (only text is produced or decoded).
inline constexpr std::uint32_t kText = 0x1;
inline constexpr std::uint32_t kRichText = 0x2;
inline constexpr std::uint32_t kHtml = 0x4;
inline constexpr std::uint32_t kDib = 0x8;
inline constexpr std::uint32_t kFiles = 0x10;
inline constexpr std::uint32_t kFormatMask = 0x1F;
// Action bits.
inline constexpr std::uint32_t kCaps = 0x01000000;
inline constexpr std::uint32_t kRequest = 0x02000000;
inline constexpr std::uint32_t kPeek = 0x04000000;
inline constexpr std::uint32_t kNotify = 0x08000000;
inline constexpr std::uint32_t kProvide = 0x10000000;

// Output of the inflater is taken in steps of this size.
inline constexpr std::size_t kInflateStep = 16 * 1024;

struct Capabilities {
    std::uint32_t formats = 0;
    bool operator==(const Capabilities&) const = default;
};
struct Request {
    std::uint32_t formats = 0;
    bool operator==(const Request&) const = default;
};
struct Notify {
    std::uint32_t formats = 0;
    bool operator==(const Notify&) const = default;
};
struct Provide {
    std::optional<std::string> text;  // LF line ends
    bool operator==(const Provide&) const = default;
};
struct Other {
    std::uint32_t flags = 0;
    bool operator==(const Other&) const = default;
};

using ExtendedClipboardMessage = std::variant<Capabilities, Request, Notify, Provide, Other>;

// Type 6, padding, length -(4 + payload), flags, payload.
Bytes encode_extended_clipboard(std::uint32_t flags, ByteSpan payload);
// Caps, request, notify and provide for text, with the largest text accepted.
Bytes encode_extended_clipboard_caps(std::uint32_t largest_text);
Bytes encode_extended_clipboard_request(std::uint32_t formats);
// The text with CR LF line ends and a 0 byte, as one finished zlib stream.
Result<Bytes> encode_extended_clipboard_provide_text(std::string_view text);

// `largest_text` bounds the inflated size of a provide message.
Result<ExtendedClipboardMessage> parse_extended_clipboard(std::uint32_t flags, ByteSpan payload,
                                                          std::uint64_t largest_text);

}  // namespace rfb_protocol::extclip
