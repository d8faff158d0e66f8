/*
 * Builds and parses a clipboard container of typed flavours, translates between paths and file
 * URLs, and frames compressed containers for sending. apple_scrap writes counts and
 * length-prefixed fields in one fixed order, and parse_apple_scrap reads the same order back
 * through a Cursor that only moves forward. The scrap_ lookups then work on the parsed list and
 * return copies. For sending, a finished scrap goes through deflate_zlib and is placed behind a
 * 16-byte header, while inflate_zlib_exact handles the opposite direction. Both sides must change
 * together if the layout changes.
 */
#include "rfb_protocol/scrap.hpp"

#include <array>
#include <limits>
#include <utility>

#include "text.hpp"
#include "wire.hpp"
#include "zstream.hpp"

namespace rfb_protocol::scrap {

using runtime::Err;
namespace z = zstream;

namespace {

constexpr const char* kScrap = "scrap";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Holds views, not copies; here they refer only to string literals, which live as long as the
// program.
struct Tag {
    std::string_view key;
    std::string_view value;
};

constexpr std::array kTextTags = {Tag{"com.apple.ostype", "utf8"},
                                  Tag{"com.apple.nspboard-type", "NSStringPboardType"}};
constexpr std::array kRtfTags = {
    Tag{"com.apple.ostype", "RTF "},
    Tag{"com.apple.nspboard-type", "NeXT Rich Text Format v1.0 pasteboard type"},
    Tag{"public.filename-extension", "rtf"}, Tag{"public.mime-type", "text/rtf"}};
constexpr std::array kPngTags = {
    Tag{"com.apple.ostype", "PNGf"}, Tag{"com.apple.nspboard-type", "Apple PNG pasteboard type"},
    Tag{"public.filename-extension", "png"}, Tag{"public.mime-type", "image/png"}};
constexpr std::array kTiffTags = {Tag{"com.apple.ostype", "TIFF"},
                                  Tag{"com.apple.nspboard-type", "NeXT TIFF v4.0 pasteboard type"},
                                  Tag{"public.filename-extension", "tif"},
                                  Tag{"public.mime-type", "image/tiff"}};
constexpr std::array kFileUrlTags = {Tag{"com.apple.ostype", "furl"}};

// The span points into the constant tables above and stays valid. An unlisted type yields an empty
// span, so its flavour is still written, with a tag count of 0.
std::span<const Tag> tags_for(std::string_view type_name) {
    if (type_name == kUtf8PlainText) return kTextTags;
    if (type_name == "public.rtf") return kRtfTags;
    if (type_name == "public.png") return kPngTags;
    if (type_name == "public.tiff") return kTiffTags;
    if (type_name == kFileUrl) return kFileUrlTags;
    return {};
}

// A string longer than a u32 cannot be framed; it is written as an absent
// string rather than as a length that would desynchronise the reader.
void put_string(Bytes& out, std::string_view s) {
    if (s.size() > kU32Max) {
        z::put32(out, 0);
        return;
    }
    z::put32(out, static_cast<std::uint32_t>(s.size()));
    z::put_bytes(out, s);
}

// Returns -1 for anything but a hex digit. Lower case is accepted too, although file_url_for_path
// writes only upper case.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The position moves only after the length check, so a failed read consumes nothing.
Result<std::uint32_t> Cursor::read_u32() {
    if (remaining() < 4) return Err{ProtocolError::malformed(kScrap)};
    const std::uint32_t v = wire::be32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
}

Result<std::optional<std::string>> Cursor::read_string() {
    VC_TRY_ASSIGN(const std::uint32_t len, read_u32());
    // Length 0 means absent, so an empty string and a missing one look the same on the wire.
    if (len == 0) return std::optional<std::string>{};
    // Checked against the remaining bytes before anything is copied, so an announced length cannot
    // cause a read past the end or a large allocation.
    if (len > remaining()) return Err{ProtocolError::malformed(kScrap)};
    if (len > kMaxString) return Err{ProtocolError::limit("scrap string")};
    const ByteSpan bytes = bytes_.subspan(pos_, len);
    if (!text::is_valid_utf8(bytes)) return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
    pos_ += len;
    return std::optional<std::string>{std::string(z::as_text(bytes))};
}

// Like read_string, but with no size cap of its own and no text check; the bytes left in the input
// are the only bound. Zero length gives nullopt, not an empty vector.
Result<std::optional<Bytes>> Cursor::read_data() {
    VC_TRY_ASSIGN(const std::uint32_t len, read_u32());
    if (len == 0) return std::optional<Bytes>{};
    if (len > remaining()) return Err{ProtocolError::malformed(kScrap)};
    const ByteSpan bytes = bytes_.subspan(pos_, len);
    pos_ += len;
    return std::optional<Bytes>{Bytes(bytes.begin(), bytes.end())};
}

Result<void> Cursor::skip(std::size_t n) {
    // Comparing n with what remains avoids computing pos_ + n, which could overflow.
    if (n > remaining()) return Err{ProtocolError::malformed(kScrap)};
    pos_ += n;
    return {};
}

// Per flavour the order is type name, a zero word, tag count, key and value pairs, then data
// length and data.
Bytes apple_scrap(std::span<const ScrapBuildFlavor> flavors) {
    // Only an estimate to save reallocations: 4 bytes for the count, and 128 per flavour for names
    // and tags.
    std::size_t reserve = 4;
    for (const auto& f : flavors) reserve += f.data.size() + 128;
    Bytes out;
    out.reserve(reserve);
    z::put32(out, flavors.size() > kU32Max ? 0 : static_cast<std::uint32_t>(flavors.size()));
    for (const auto& f : flavors) {
        put_string(out, f.type_name);
        // parse_apple_scrap skips this word without looking at it.
        z::put32(out, 0);
        const auto tags = tags_for(f.type_name);
        z::put32(out, static_cast<std::uint32_t>(tags.size()));
        for (const auto& t : tags) {
            put_string(out, t.key);
            put_string(out, t.value);
        }
        // Data beyond 4 GiB keeps the 0xFFFFFFFF bytes its length announces.
        const std::size_t n = std::min<std::uint64_t>(f.data.size(), kU32Max);
        z::put32(out, static_cast<std::uint32_t>(n));
        z::put_bytes(out, f.data.first(n));
    }
    return out;
}

// Accepts several groups one after another, each with its own count, and gathers them into one
// list. Empty input gives an empty list without an error; a failure anywhere discards everything
// parsed so far.
Result<std::vector<ScrapFlavor>> parse_apple_scrap(ByteSpan bytes) {
    Cursor cur(bytes);
    std::vector<ScrapFlavor> flavors;
    // Runs across all groups, so many small groups cannot get round the limit. 64 bits keep the
    // addition from wrapping before it is compared.
    std::uint64_t total = 0;
    while (cur.remaining() >= 4) {
        VC_TRY_ASSIGN(const std::uint32_t count, cur.read_u32());
        total += count;
        if (count > kMaxFlavors || total > kMaxFlavors) {
            return Err{ProtocolError::limit("scrap flavors")};
        }
        // Must follow the limit check, since the count comes from the input and would otherwise
        // size the allocation.
        flavors.reserve(static_cast<std::size_t>(total));
        for (std::uint32_t i = 0; i < count; ++i) {
            ScrapFlavor flavor;
            VC_TRY_ASSIGN(flavor.type_name, cur.read_string());
            VC_TRY(cur.skip(4));
            VC_TRY_ASSIGN(const std::uint32_t tag_count, cur.read_u32());
            if (tag_count > kMaxTags) return Err{ProtocolError::limit("scrap tags")};
            flavor.tags.reserve(tag_count);
            for (std::uint32_t t = 0; t < tag_count; ++t) {
                VC_TRY_ASSIGN(auto key, cur.read_string());
                VC_TRY_ASSIGN(auto value, cur.read_string());
                // An absent key or value is stored as an empty string, so tags keep their pairing.
                flavor.tags.push_back({std::move(key).value_or(std::string{}),
                                       std::move(value).value_or(std::string{})});
            }
            VC_TRY_ASSIGN(flavor.data, cur.read_data());
            flavors.push_back(std::move(flavor));
        }
    }
    // One to three stray bytes cannot start a group: the scrap is cut short.
    if (cur.remaining() != 0) return Err{ProtocolError::malformed(kScrap)};
    return flavors;
}

// The first plain-text flavour decides. If its data is absent or not valid UTF-8 the result is
// nullopt, even when a later flavour would do.
std::optional<std::string> scrap_text(std::span<const ScrapFlavor> flavors) {
    for (const auto& f : flavors) {
        if (f.type_name != kUtf8PlainText) continue;
        if (!f.data || !text::is_valid_utf8(*f.data)) return std::nullopt;
        return std::string(z::as_text(*f.data));
    }
    return std::nullopt;
}

// nullopt covers both a missing type and a flavour present without data.
std::optional<Bytes> scrap_data(std::span<const ScrapFlavor> flavors, std::string_view type_name) {
    for (const auto& f : flavors) {
        if (f.type_name == type_name) return f.data;
    }
    return std::nullopt;
}

// Keeps the order of the flavours and drops entries that do not decode, so the result can be
// shorter than the number of file flavours.
std::vector<std::string> scrap_file_paths(std::span<const ScrapFlavor> flavors) {
    std::vector<std::string> paths;
    for (const auto& f : flavors) {
        if (f.type_name != kFileUrl || !f.data || !text::is_valid_utf8(*f.data)) continue;
        if (auto path = path_for_file_url(z::as_text(*f.data))) paths.push_back(std::move(*path));
    }
    return paths;
}

std::string file_url_for_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://localhost";
    // Room for the worst case: three output bytes per input byte, plus one added slash.
    url.reserve(url.size() + path.size() * 3 + 1);
    std::string normalised;
    if (!path.empty() && path.front() == '/') {
        normalised = path;
    } else {
        if (path.empty() || path.front() != '\\') normalised = "/";
        normalised += path;
        for (char& c : normalised) {
            if (c == '\\') c = '/';
        }
    }
    for (const char ch : normalised) {
        // Unsigned, because a negative char would give a negative index into kHex below.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_' ||
                          c == '~';
        if (keep) {
            url.push_back(ch);
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0xF]);
        }
    }
    return url;
}

std::optional<std::string> path_for_file_url(std::string_view url) {
    constexpr std::string_view kPrefix = "file://";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = url.substr(kPrefix.size());
    // Whatever stands between the prefix and this slash, such as localhost or nothing, is
    // discarded.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view encoded = rest.substr(slash);
    std::string path;
    path.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path.push_back(encoded[i]);
            continue;
        }
        // Two digits must follow the percent sign; a cut-off escape such as "%4" rejects the whole
        // URL.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex_value(encoded[i + 1]);
        const int lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked after decoding, since escapes can produce invalid bytes: "%FF" is plain ASCII before
    // it.
    if (!text::is_valid_utf8(z::as_bytes(path))) return std::nullopt;
    return path;
}

Result<Bytes> deflate_zlib(ByteSpan bytes) {
    return z::deflate_sync_flush(bytes, "clipboard zlib");
}

Result<Bytes> inflate_zlib_exact(ByteSpan compressed, std::size_t expected, const char* subject) {
    // A new Inflater per call, so no history carries over from an earlier payload.
    z::Inflater inflater;
    return inflater.inflate_exact(compressed, expected, false, subject);
}

namespace {

// Four single bytes and three 32-bit words make up the 16. The casts would truncate silently, so
// callers check both lengths against kU32Max first. The payload is appended by the caller.
Bytes header(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint32_t word,
             std::size_t raw_len, std::size_t compressed_len) {
    Bytes out;
    out.reserve(16 + compressed_len);
    out.push_back(b0);
    out.push_back(b1);
    out.push_back(b2);
    out.push_back(0);
    z::put32(out, word);
    z::put32(out, static_cast<std::uint32_t>(raw_len));
    z::put32(out, static_cast<std::uint32_t>(compressed_len));
    return out;
}

}  // namespace

Result<Bytes> encode_apple_clipboard_send(ByteSpan scrap, bool offer) {
    if (scrap.size() > kU32Max) return Err{ProtocolError::limit("clipboard bytes")};
    VC_TRY_ASSIGN(const Bytes compressed, deflate_zlib(scrap));
    // Checked again because incompressible input grows slightly when deflated.
    if (compressed.size() > kU32Max) return Err{ProtocolError::limit("clipboard bytes")};
    Bytes out = header(31, 0, offer ? 1 : 0, 0, scrap.size(), compressed.size());
    z::put_bytes(out, compressed);
    return out;
}

Result<Bytes> encode_apple_drop_event(std::uint32_t drop_id, ByteSpan scrap) {
    // An empty scrap is sent as a bare header with both lengths 0, without the compressed stream
    // that encode_apple_clipboard_send would still produce.
    if (scrap.empty()) return header(32, 0, 0, drop_id, 0, 0);
    if (scrap.size() > kU32Max) return Err{ProtocolError::limit("drop bytes")};
    VC_TRY_ASSIGN(const Bytes compressed, deflate_zlib(scrap));
    if (compressed.size() > kU32Max) return Err{ProtocolError::limit("drop bytes")};
    Bytes out = header(32, 0, 0, drop_id, scrap.size(), compressed.size());
    z::put_bytes(out, compressed);
    return out;
}

}  // namespace rfb_protocol::scrap
