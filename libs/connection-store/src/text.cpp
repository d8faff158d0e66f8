/*
 * Decodes UTF-8 strictly, one code point at a time, and builds the text checks on that decoder.
 * The checks loop until the position reaches the end, which works because each decoding step
 * advances by at least one byte.
 */
#include "text.hpp"

namespace connection_store::text {

// The position must lie inside the text, as the first byte is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // below the three-byte minimum of 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t before = pos;
        const char32_t c = next_code_point(s, pos);
        // A genuine U+FFFD is three bytes; a replacement for a bad byte is one.
        if (c == 0xFFFD && pos - before == 1) return false;
    }
    return true;
}

bool has_control(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (is_control(next_code_point(s, pos))) return true;
    }
    return false;
}

// Empty text counts as blank.
bool is_blank(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!is_white_space(next_code_point(s, pos))) return false;
    }
    return true;
}

}  // namespace connection_store::text
