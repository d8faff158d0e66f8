#pragma once
// UTF-8 helpers the discovery libraries share for text from the network.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/utf8.hpp"

namespace bonjour_discovery::text {

// Decodes the scalar value at `pos` and advances past it; an ill-formed
// sequence gives U+FFFD and advances by one byte. `pos` < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos) noexcept;

using runtime::append_utf8;

bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace bonjour_discovery::text
