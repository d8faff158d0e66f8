// UTF-8 decoding and encoding for text from the network.

#include "bonjour_discovery/text.hpp"

namespace bonjour_discovery::text {

// Decodes one code point at pos, which must lie inside the text. Malformed input yields U+FFFD and
// moves on by a single byte, so decoding picks up again at the next one: C3 28 gives U+FFFD and
// then an opening parenthesis.
char32_t next_scalar(std::string_view text, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only begin overlong forms; F5 and above would
    // exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, value = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, value = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        value = (value << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is an overlong zero, below its minimum of
    // 0x800, and ED A0 80 is the surrogate D800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return value;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        // U+FFFD itself is three bytes; a one-byte step to it is a replacement.
        if (next_scalar(text, pos) == 0xFFFD && pos - before != 3) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Each replaced byte becomes three, so the extra room covers four of them; beyond that the
    // string grows.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, next_scalar(text, pos));
    return out;
}

}  // namespace bonjour_discovery::text
