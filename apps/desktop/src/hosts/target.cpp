// Endpoint text: reading what was typed, splitting host and port, and the
// host comparison every lookup uses.

#include "hosts/target.hpp"

#include <fmt/format.h>

#include "bonjour_discovery/text.hpp"

namespace vellicast::hosts {

namespace {

using bonjour_discovery::text::is_white_space;
using bonjour_discovery::text::next_scalar;

// same_host folds both texts through this one byte at a time. Bytes outside A to Z come back
// unchanged, so the bytes of a non-ASCII UTF-8 letter have to match exactly.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
}

// next_scalar moves pos past the scalar it reads, which is what ends this loop. Decoding whole
// scalars also finds white space that takes several bytes in UTF-8.
bool contains_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_white_space(next_scalar(text, pos))) return true;
    }
    return false;
}

// White space goes before the dots, so "nas. " becomes "nas". A text of dots alone becomes empty,
// which same_host then refuses.
std::string_view host_part(std::string_view text) {
    text = trim_view(text);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

}  // namespace

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim_view(std::string_view text) {
    // Forward: stop at the first scalar that is not white space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decoding advances a copy, so begin still stands at the start of the scalar that stops
        // the loop.
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    text.remove_prefix(begin);
    // Backward: the end moves past trailing white space, found by walking
    // forward, since UTF-8 cannot be decoded from the back reliably when it
    // is ill-formed.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_scalar(text, pos);
        // Only a scalar that is not white space moves the end, which keeps white space inside the
        // text: for "a b " it goes to 1, then 3, and the last space leaves it at 3.
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(0, end);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_view(text));
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less before the next multiplication, so
        // a long run of digits cannot wrap the 32-bit sum.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits reach at most 99999, so the range check can wait until after the loop.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// There is no failure result, so an unreadable port becomes the default. An IPv6 address has to be
// bracketed here: a bare "fe80::1" would split into "fe80:" and port 1.
std::pair<std::string, std::uint16_t> split_endpoint(std::string_view text) {
    auto port_of = [](std::string_view digits) {
        return parse_u16(digits).value_or(kDefaultVncPort);
    };
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:5901" close is 4, the host is "::1" and rest is ":5901". Without a closing
        // bracket the text falls through to the last-colon split and keeps its "[".
        const auto close = text.find(']', 1);
        if (close != std::string_view::npos) {
            std::string host(text.substr(1, close - 1));
            const std::string_view rest = text.substr(close + 1);
            const std::uint16_t port =
                rest.size() >= 2 && rest.front() == ':' ? port_of(rest.substr(1)) : kDefaultVncPort;
            return {std::move(host), port};
        }
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {std::string(text), kDefaultVncPort};
    return {std::string(text.substr(0, colon)), port_of(text.substr(colon + 1))};
}

// Trimming comes first, so white space around pasted text does no harm, while white space inside
// it refuses the whole text. The number of colons then decides which form was meant.
std::optional<std::string> endpoint_from_query(std::string_view text, std::uint16_t default_port) {
    text = trim_view(text);
    if (text.empty() || contains_white_space(text)) return std::nullopt;

    if (text.front() == '[') {
        const auto close = text.find(']', 1);
        // A close of 1 means "[]", which holds no address.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        const std::string_view inside = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        std::uint16_t port = default_port;
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            // A written port has to be valid: "[::1]:" and "[::1]:0" give no result instead of
            // falling back to the default.
            auto written = parse_port(rest.substr(1));
            if (!written) return std::nullopt;
            port = *written;
        }
        return fmt::format("[{}]:{}", inside, port);
    }

    std::size_t colons = 0;
    for (char c : text) colons += c == ':' ? 1 : 0;
    // Exactly one colon can only be "host:port", since an IPv6 address has at least two.
    if (colons == 1) {
        const auto colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        auto port = parse_port(text.substr(colon + 1));
        if (host.empty() || !port) return std::nullopt;
        return fmt::format("{}:{}", host, *port);
    }
    if (colons == 0) {
        for (char c : text) {
            if (!is_name_char(c)) return std::nullopt;
        }
        return fmt::format("{}:{}", text, default_port);
    }
    // A bare IPv6 address; its zone can only be an interface number here.
    for (char c : text) {
        if (!is_hex(c) && c != ':' && c != '%' && c != '.') return std::nullopt;
    }
    return fmt::format("[{}]:{}", text, default_port);
}

std::string endpoint_of(std::string_view host, std::uint16_t port) {
    // A host that already has its brackets is not wrapped again: "::1" and "[::1]" both give
    // "[::1]:5900" for port 5900.
    if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '[')) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

bool same_host(std::string_view a, std::string_view b) {
    a = host_part(a);
    b = host_part(b);
    // Two empty hosts do not match either. Equal sizes let the loop below index both texts with
    // one counter.
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace vellicast::hosts
