#pragma once
// UTF-8 helpers shared by validation, sanitising and file-name handling.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/utf8.hpp"

namespace connection_store::text {

// Decodes the code point at `pos` and advances past it. An ill-formed
// sequence yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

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

bool has_control(std::string_view s) noexcept;
// The text without white space at both ends is empty.
bool is_blank(std::string_view s) noexcept;

using runtime::append_utf8;

}  // namespace connection_store::text
