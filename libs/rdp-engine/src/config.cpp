/*
 * Builds a session's settings and normalizes what a user typed into them. A configuration starts
 * from a host and passes through the with_ methods, each of which consumes a temporary and returns
 * it, so calls chain and a named object must be moved in. The host is stored as given and is
 * cleaned of spaces, brackets and port only when host_name() is asked for it. Account names are
 * split into user and domain on the way in, and monitor sizes are forced into an accepted range.
 */
#include "rdp_engine/config.hpp"

#include <algorithm>

#include "rdp_engine/compositor.hpp"

namespace rdp_engine {

const char* debug_name(KeyboardMode mode) noexcept {
    switch (mode) {
        case KeyboardMode::Local:
            return "Local";
        case KeyboardMode::Remote:
            return "Remote";
    }
    return "Unknown";
}

// A backslash wins over an at sign, and the first backslash but the last at sign splits: CORP\ann
// gives user ann in CORP, and a@b@corp gives user a@b in corp. An empty domain, as in ann@,
// becomes no domain.
UserAndDomain split_account(std::string_view text) {
    auto domain_of = [](std::string_view d) -> std::optional<std::string> {
        if (d.empty()) return std::nullopt;
        return std::string(d);
    };
    if (const auto slash = text.find('\\'); slash != std::string_view::npos) {
        return {std::string(text.substr(slash + 1)), domain_of(text.substr(0, slash))};
    }
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        return {std::string(text.substr(0, at)), domain_of(text.substr(at + 1))};
    }
    return {std::string(text), std::nullopt};
}

SessionConfig SessionConfig::new_for(std::string host) {
    SessionConfig config;
    config.host = std::move(host);
    return config;
}

SessionConfig SessionConfig::with_account(std::string_view account, std::string_view password) && {
    auto split = split_account(account);
    // Assigning over an earlier account wipes its password.
    this->account = Account{std::move(split.user), std::move(split.domain),
                            runtime::SecretBuffer::from_text(password)};
    return std::move(*this);
}

SessionConfig SessionConfig::with_audio(std::shared_ptr<audio::AudioOutputFactory> factory) && {
    audio_output = std::move(factory);
    return std::move(*this);
}

SessionConfig SessionConfig::with_compositor(
    std::unique_ptr<compositor::SurfaceCompositor> surfaces) && {
    // The holder is shared, so copies of this pointer refer to the same compositor, which itself
    // has one owner.
    auto holder = std::make_shared<CompositorHolder>();
    holder->compositor = std::move(surfaces);
    compositor = std::move(holder);
    return std::move(*this);
}

SessionConfig SessionConfig::with_pixel_allocator(
    std::shared_ptr<framebuffer::PixelAllocator> allocator) && {
    pixel_allocator = std::move(allocator);
    return std::move(*this);
}

namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of UTF-8 text (invalid bytes count
// as themselves) and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    // Needs i < s.size(). A sequence cut short or broken yields its first byte with length 1, so
    // callers still advance. E3 80 80 decodes to U+3000 with length 3.
    if (i + n > s.size()) return {b, 1};
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return {b, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, n};
}

// The length of the code point that ends just before `end`.
std::size_t code_point_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most a four-byte sequence has; end
    // must not be 0.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    const auto [c, n] = code_point_at(s, start);
    (void)c;
    // If the sequence found does not finish exactly at end, the last byte is a stray and counts
    // alone.
    return start + n == end ? end - start : 1;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, n] = code_point_at(s, begin);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = code_point_before(s, end);
        const auto [c, len] = code_point_at(s, end - n);
        (void)len;
        if (!is_unicode_space(c)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool is_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // The length cap keeps the sum far from overflow; leading zeros are allowed within it, so
    // 0003389 passes and 65536 fails below.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

std::string SessionConfig::host_name() const {
    const std::string_view text = trim_unicode(host);
    if (!text.empty() && text.front() == '[') {
        if (const auto close = text.find(']', 1); close != std::string_view::npos)
            return std::string(text.substr(1, close - 1));
    }
    // Only a single colon can introduce a port: pc:3389 gives pc, while a bare IPv6 address such
    // as ::1 has more and stays whole. So does pc:abc, whose tail is no port.
    if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        if (is_port(text.substr(colon + 1))) return std::string(text.substr(0, colon));
    }
    return std::string(text);
}

std::pair<std::uint32_t, std::uint32_t> adjust_monitor_size(std::uint32_t width,
                                                            std::uint32_t height) noexcept {
    // Clearing the low bit makes the width even, 1367 becoming 1366. Both limits are even, so the
    // result stays within them; the height may be odd.
    width = std::clamp<std::uint32_t>(width, 200, 8192) & ~1u;
    height = std::clamp<std::uint32_t>(height, 200, 8192);
    return {width, height};
}

}  // namespace rdp_engine
