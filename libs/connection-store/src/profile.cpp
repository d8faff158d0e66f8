/*
 * Creates connection profiles with their ids and credential references, and checks profiles
 * against the limits of the store. The create functions fill in a profile without checking it, so
 * validate() has to be called separately to learn whether the fields are acceptable. It returns
 * the first broken rule as a ProfileError, whose to_string() gives the text. The numbers in those
 * texts repeat the limits tested in validate(), so both must change together.
 */
#include "connection_store/profile.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "text.hpp"

namespace connection_store {

// Accepts groups of 8, 4, 4, 4 and 12 lower-case hex digits joined by hyphens. Upper case is
// refused, which leaves one spelling per id and lets ids be compared as text. The version and
// variant digits are not checked.
bool is_canonical_id(std::string_view t) noexcept {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

ProfileId ProfileId::generate() {
    return generate(runtime::os_random(), std::chrono::system_clock::now());
}

// Builds a version 7 UUID: 48 bits of Unix time in milliseconds, then random bits around the
// version and variant marks. Ids from different milliseconds therefore sort by time as text;
// within one millisecond the order is random.
ProfileId ProfileId::generate(runtime::RandomSource& random,
                              std::chrono::system_clock::time_point now) {
    std::array<std::uint8_t, 16> b{};
    if (!random.fill(b)) {
        std::fputs("the operating system CSPRNG is unavailable\n", stderr);
        // Going on would build the id from a buffer without proper random bits, and ids could then
        // collide.
        std::abort();
    }
    const auto since = now.time_since_epoch();
    std::uint64_t millis = 0;
    // A clock before 1970 leaves millis at 0, as a negative count would turn into a huge unsigned
    // number.
    if (since.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        const auto s = static_cast<std::uint64_t>(secs.count());
        // The bound leaves room for s * 1000 plus up to 999 milliseconds, so the sum below cannot
        // overflow.
        if (s > (UINT64_MAX - 999) / 1000) {
            millis = 0xFFFF'FFFF'FFFFull;
        } else {
            millis = (s * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000) &
                     0xFFFF'FFFF'FFFFull;
        }
    }
    // Writes the time with its highest byte first, over the random bytes already there. For 1000
    // ms, which is 0x3E8, b[4] becomes 0x03 and b[5] 0xE8, so the id begins 00000000-03e8-7.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return ProfileId(std::move(out));
}

std::optional<ProfileId> ProfileId::parse(std::string_view text) {
    if (!is_canonical_id(text)) return std::nullopt;
    return ProfileId(std::string(text));
}

std::optional<CredentialRef> CredentialRef::parse(std::string_view text) {
    if (text.empty() || text.size() > 255) return std::nullopt;
    for (const char c : text) {
        // Printable ASCII, space included. Bytes from 0x80 up are refused whether char is signed
        // (they are below 0x20) or unsigned (they are above 0x7E).
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return CredentialRef(std::string(text));
}

// The same id gives the same reference, so it can be worked out again from the profile. The text
// does not go through parse(), so a change to its pattern must keep to the rules there.
CredentialRef CredentialRef::for_bookmark(const ProfileId& id) {
    return CredentialRef(fmt::format("{}/bookmark/{}", kCredentialService, id.text()));
}

std::string_view to_string(Protocol p) noexcept {
    return p == Protocol::Rdp ? "rdp" : "vnc";
}

std::string ProfileError::to_string() const {
    switch (kind) {
        case Kind::MissingSchemaVersion:
            return "bookmark has no schema version";
        case Kind::NewerSchema:
            return fmt::format(
                "bookmark was written by a newer version of this application (schema {})", schema);
        case Kind::InvalidName:
            return "bookmark name must be 1..=128 characters and contain no control characters";
        case Kind::InvalidHost:
            return "host must be 1..=255 characters with no whitespace, control characters, or "
                   "slashes";
        case Kind::ZeroPort:
            return "port must not be zero";
        case Kind::InvalidUsername:
            return "user name must be at most 128 characters and contain no control characters";
        case Kind::InvalidFingerprint:
            return "certificate fingerprint is not 64 hex digits";
        case Kind::TooManyEncodings:
            return "at most 16 preferred encodings may be listed";
        case Kind::RepeatedEncoding:
            return "preferred encodings must not repeat";
        case Kind::InvalidFixedResolution:
            return "a fixed resolution must be 200 to 8192 pixels on each side";
        case Kind::InvalidScale:
            return "the scale must be 100 to 500 per cent";
        case Kind::InvalidProgram:
            return "a program and its folder must be at most 255 characters without control "
                   "characters";
        case Kind::UpdatedBeforeCreated:
            return "bookmark was updated before it was created";
    }
    return {};
}

ConnectionProfile ConnectionProfile::create(std::string name, std::string host, std::uint16_t port,
                                            const DateTime& now) {
    return create(std::move(name), std::move(host), port, now, ProfileId::generate());
}

ConnectionProfile ConnectionProfile::create(std::string name, std::string host, std::uint16_t port,
                                            const DateTime& now, ProfileId id) {
    ConnectionProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.host = std::move(host);
    p.port = port;
    // Both times start out equal and without a fraction of a second, which satisfies the order
    // that validate() demands.
    p.created_at = now.with_zero_subsecond();
    p.updated_at = p.created_at;
    return p;
}

// A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
// ::1 with port 5900 gives [::1]:5900. A host that already starts with a bracket is left as it is.
std::string ConnectionProfile::endpoint() const {
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

runtime::Result<void, ProfileError> ConnectionProfile::validate() const {
    using K = ProfileError::Kind;
    auto fail = [](K k, std::uint32_t schema = 0) { return runtime::Err{ProfileError{k, schema}}; };
    // The schema version is tested first, because the rules below describe this version and might
    // not fit a newer profile.
    if (schema_version == 0) return fail(K::MissingSchemaVersion);
    if (schema_version > kProfileSchemaVersion) return fail(K::NewerSchema, schema_version);

    if (text::is_blank(name) || name.size() > 128 || text::has_control(name)) {
        return fail(K::InvalidName);
    }

    bool host_ok = !host.empty() && host.size() <= 255;
    // The loop has no step of its own; next_code_point moves pos forward. Decoding whole code
    // points lets white space outside ASCII be found as well.
    for (std::size_t pos = 0; host_ok && pos < host.size();) {
        const char32_t c = text::next_code_point(host, pos);
        if (text::is_white_space(c) || text::is_control(c) || c == U'/') host_ok = false;
    }
    if (!host_ok) return fail(K::InvalidHost);

    if (port == 0) return fail(K::ZeroPort);

    // An absent user name and an empty one both pass.
    if (username && (username->size() > 128 || text::has_control(*username))) {
        return fail(K::InvalidUsername);
    }

    if (certificate_fingerprint) {
        const std::string& f = *certificate_fingerprint;
        bool ok = f.size() == 64;
        for (const char c : f) {
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        }
        if (!ok) return fail(K::InvalidFingerprint);
    }

    const auto& encodings = vnc.preferred_encodings;
    // Checking the count first also bounds the pairwise search below to 120 comparisons for 16
    // entries.
    if (encodings.size() > 16) return fail(K::TooManyEncodings);
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        for (std::size_t j = i + 1; j < encodings.size(); ++j) {
            if (encodings[i] == encodings[j]) return fail(K::RepeatedEncoding);
        }
    }

    // Width and height count for the Fixed kind alone; with another kind, whatever they hold is
    // ignored. Both 200 and 8192 are allowed.
    if (rdp.resolution.kind == RdpResolution::Fixed) {
        auto in_range = [](std::uint16_t v) { return v >= 200 && v <= 8192; };
        if (!in_range(rdp.resolution.width) || !in_range(rdp.resolution.height)) {
            return fail(K::InvalidFixedResolution);
        }
    }

    if (rdp.scale.kind == RdpScale::Percent &&
        (rdp.scale.percent < 100 || rdp.scale.percent > 500)) {
        return fail(K::InvalidScale);
    }

    if (rdp.program) {
        const RdpProgram& prog = *rdp.program;
        // The command must hold something other than blanks, while the directory may be empty.
        if (prog.command.size() > 255 || text::has_control(prog.command) ||
            prog.directory.size() > 255 || text::has_control(prog.directory) ||
            text::is_blank(prog.command)) {
            return fail(K::InvalidProgram);
        }
    }

    if (updated_at < created_at) return fail(K::UpdatedBeforeCreated);
    return {};
}

}  // namespace connection_store
