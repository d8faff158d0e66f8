#pragma once
// Text helpers for host-supplied bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rfb_protocol::text {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// Decodes UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// Each byte is the code point of the same value.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);
// Length of the longest prefix of `s` of at most `max` bytes that ends
// between two characters (never inside a multi-byte sequence).
std::size_t utf8_prefix_length(std::string_view s, std::size_t max);

}  // namespace rfb_protocol::text
