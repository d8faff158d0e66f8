/*
 * Validates UTF-8 and converts byte strings to it. is_valid_utf8 and utf8_lossy step through their
 * input with sequence_at; the first stops at a bad sequence, the second substitutes and goes on.
 */
#include "text.hpp"

namespace rfb_protocol::text {

namespace {

// Length of the valid UTF-8 sequence at `p` (1-4), or 0 when the bytes there
// do not start one; `bad` then receives the length of the maximal subpart
// to replace (at least 1).
std::size_t sequence_at(const std::uint8_t* p, std::size_t left, std::size_t& bad) {
    const std::uint8_t b0 = p[0];
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    // The narrower second-byte ranges below shut out overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= left) return 0;
        const std::uint8_t b = p[i];
        const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // For E2 82 41 this leaves bad at 2, so utf8_lossy replaces E2 82 once and then reads 41
        // as a character.
        bad = i + 1;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0, bad;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_at(bytes.data() + i, bytes.size() - i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes.data() + i, bytes.size() - i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // The top two bits go into the lead byte and the low six into the second: E9 becomes
            // C3 A9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::size_t utf8_prefix_length(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    // s[n] is the first byte left out. If it is a continuation byte the cut splits a character, so
    // n moves back to that character's lead byte.
    std::size_t n = max;
    while (n > 0 && (static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace rfb_protocol::text
