/*
 * Parses, prints and orders version numbers by the rules of semantic versioning. Parsing works
 * from left to right on a view that shrinks as the three numbers are read, then splits what is
 * left into pre-release and build identifiers. It checks the form strictly, and the comparison
 * relies on that, above all on numeric pre-release identifiers having no leading zeros. Build
 * metadata is kept and printed but plays no part in the order.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace updater {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string describe(char c) {
    // Quotes printable characters and shows others by value, so a newline appears in the message
    // as "byte 0x0A".
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F)
        return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
}

// One of the three numbers, up to the next '.', '-', '+' or the end.
runtime::Result<std::uint64_t, std::string> read_number(std::string_view& rest,
                                                        std::string_view what) {
    // Counts the leading digits first; `rest` is shortened only on success, so an error leaves it
    // as it was.
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) {
        if (rest.empty()) return runtime::Err{fmt::format("the {} number is missing", what)};
        return runtime::Err{fmt::format("unexpected character {} where the {} number belongs",
                                        describe(rest[0]), what)};
    }
    // A lone "0" is fine, "01" is not.
    if (n > 1 && rest[0] == '0')
        return runtime::Err{fmt::format("the {} number has a leading zero", what)};
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    // Only digits are passed in, so a failure here means the value exceeds 64 bits, as
    // 18446744073709551616 does.
    if (ec != std::errc{} || end != rest.data() + n)
        return runtime::Err{fmt::format("the {} number is too large", what)};
    rest.remove_prefix(n);
    return value;
}

runtime::Result<std::vector<std::string>, std::string> read_identifiers(std::string_view text,
                                                                        bool numeric_rules,
                                                                        std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view id = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty text as well as "a..b" and "a.", since the loop still takes the piece
        // after the last dot.
        if (id.empty()) return runtime::Err{fmt::format("the {} has an empty identifier", what)};
        for (char c : id) {
            if (!is_identifier_char(c))
                return runtime::Err{
                    fmt::format("unexpected character {} in the {}", describe(c), what)};
        }
        // Applies to the pre-release only: "1.0.0-01" is refused, while "1.0.0+01" is accepted.
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
            return runtime::Err{
                fmt::format("a numeric identifier of the {} has a leading zero", what)};
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a);
    const bool bn = all_digits(b);
    if (an && bn) {
        // No leading zeros: the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // With equal lengths, text order is number order. Comparing the digits as text also lets
        // identifiers too long for 64 bits be ordered.
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens: 9 comes before "a".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

runtime::Result<Version, std::string> Version::parse(std::string_view text) {
    if (text.empty()) return runtime::Err{std::string("the version is empty")};
    Version v;
    std::string_view rest = text;
    VC_TRY_ASSIGN(v.major, read_number(rest, "major"));
    if (rest.empty() || rest[0] != '.')
        return runtime::Err{
            rest.empty()
                ? std::string("the minor number is missing")
                : fmt::format("unexpected character {} after the major number", describe(rest[0]))};
    rest.remove_prefix(1);
    VC_TRY_ASSIGN(v.minor, read_number(rest, "minor"));
    if (rest.empty() || rest[0] != '.')
        return runtime::Err{
            rest.empty()
                ? std::string("the patch number is missing")
                : fmt::format("unexpected character {} after the minor number", describe(rest[0]))};
    rest.remove_prefix(1);
    VC_TRY_ASSIGN(v.patch, read_number(rest, "patch"));
    if (!rest.empty() && rest[0] != '-' && rest[0] != '+')
        return runtime::Err{
            fmt::format("unexpected character {} after the patch number", describe(rest[0]))};
    // Found before the pre-release is cut, as it marks where that ends. A hyphen counts only as
    // the first character left, so in "1.0.0+a-b" it belongs to the build metadata.
    const std::size_t plus = rest.find('+');
    if (!rest.empty() && rest[0] == '-') {
        const std::string_view pre =
            rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
        VC_TRY_ASSIGN(v.pre, read_identifiers(pre, true, "pre-release"));
    }
    if (plus != std::string_view::npos) {
        VC_TRY_ASSIGN(v.build, read_identifiers(rest.substr(plus + 1), false, "build metadata"));
    }
    return v;
}

// Writes the form that parse accepts, so a parsed version comes back as the same text.
std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
    if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
    return out;
}

// Versions that differ only in build metadata compare equal: 1.0.0+1 and 1.0.0+2 are the same
// here.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // With equal numbers, the one without a pre-release is the larger: 1.0.0 is above 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    }
    // All shared identifiers are equal by now, so the longer list wins: 1.0.0-rc.1 is above
    // 1.0.0-rc.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace updater
