/*
 * Builds and parses extended clipboard messages. The encoders all end in
 * encode_extended_clipboard, which puts the header and the flags word before a payload; text is
 * first given CRLF line ends, a terminator and a length, then deflated. Parsing starts from the
 * flags and the payload behind them, picks one message type by the action bits, and undoes the
 * text conversion for provided data.
 */
#include "rfb_protocol/extclip.hpp"

#include <bit>
#include <limits>

#include "text.hpp"
#include "wire.hpp"
#include "zstream.hpp"

namespace rfb_protocol::extclip {

using runtime::Err;
namespace z = zstream;

Bytes encode_extended_clipboard(std::uint32_t flags, ByteSpan payload) {
    Bytes out;
    // 12 is the type byte, three zero bytes, the length field and the flags word.
    out.reserve(12 + payload.size());
    out.push_back(6);
    out.insert(out.end(), 3, 0);
    // The length field is -(payload + 4) as a two's-complement s32; payloads
    // too large for it get the most negative length the field can carry
    // other than INT32_MIN.
    const std::uint64_t n = std::uint64_t{payload.size()} + 4;
    // The 4 added to n counts the flags word. A 4-byte payload gives n = 8 and the field
    // 0xFFFFFFF8, which is -8. The largest payload below the cutoff, 0x7FFFFFFB, gives 0x80000001,
    // the same value the cutoff uses.
    const std::uint32_t field =
        payload.size() >= 0x7FFFFFFC ? 0x80000001u : static_cast<std::uint32_t>(0u - n);
    z::put32(out, field);
    z::put32(out, flags);
    z::put_bytes(out, payload);
    return out;
}

Bytes encode_extended_clipboard_caps(std::uint32_t largest_text) {
    Bytes payload;
    z::put32(payload, largest_text);
    // One size goes with the one format flag set here, kText; the parser expects four bytes for
    // each format bit.
    return encode_extended_clipboard(kCaps | kRequest | kNotify | kProvide | kText, payload);
}

Bytes encode_extended_clipboard_request(std::uint32_t formats) {
    // Masking drops action bits from the caller's value. A stray kCaps would otherwise make a
    // receiver that tests it first, as the parser below does, take this for capabilities.
    return encode_extended_clipboard((formats & kFormatMask) | kRequest, {});
}

Result<Bytes> encode_extended_clipboard_provide_text(std::string_view text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16 + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looks back in the source text, so an existing CRLF is not doubled: "a\nb\r\nc" becomes
        // "a\r\nb\r\nc". A lone CR passes unchanged.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) converted.push_back('\r');
        converted.push_back(text[i]);
    }
    converted.push_back('\0');
    // Checked after the conversion because the added CRs and the terminator count towards the
    // 32-bit length.
    if (converted.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Err{ProtocolError::limit("clipboard bytes")};
    }
    Bytes raw;
    raw.reserve(4 + converted.size());
    z::put32(raw, static_cast<std::uint32_t>(converted.size()));
    z::put_bytes(raw, converted);
    VC_TRY_ASSIGN(const Bytes compressed, z::deflate_finished(raw, "extended clipboard deflate"));
    return encode_extended_clipboard(kProvide | kText, compressed);
}

namespace {

Result<Provide> parse_provide(std::uint32_t flags, ByteSpan payload, std::uint64_t largest_text) {
    z::Inflater inflater;
    // Capping one below the maximum keeps limit + 1 representable in size_t. The limit is passed
    // for the whole payload, not for the text record alone.
    const std::size_t limit = largest_text > std::numeric_limits<std::size_t>::max() - 1
                                  ? std::numeric_limits<std::size_t>::max() - 1
                                  : static_cast<std::size_t>(largest_text);
    VC_TRY_ASSIGN(const Bytes data,
                  inflater.inflate_bounded(payload, limit, kInflateStep, "clipboard bytes",
                                           "extended clipboard zlib"));
    Provide provide;
    std::size_t pos = 0;
    // Records carry no format tag; they follow each other in ascending bit order, one for each
    // format bit set. An unset bit takes up no data.
    for (std::uint32_t bit = kText; bit <= kFiles; bit <<= 1) {
        if ((flags & bit) == 0) continue;
        if (data.size() - pos < 4)
            return Err{ProtocolError::malformed("extended clipboard provide")};
        const std::uint32_t len = wire::be32(data.data() + pos);
        pos += 4;
        // pos never passes data.size(), so the subtraction cannot wrap, whereas pos + len could
        // where size_t has 32 bits.
        if (data.size() - pos < len) {
            return Err{ProtocolError::malformed("extended clipboard provide")};
        }
        if (bit == kText) {
            ByteSpan record(data.data() + pos, len);
            // At most one terminator is removed, and a record without one is accepted.
            if (!record.empty() && record.back() == 0) record = record.first(record.size() - 1);
            if (!text::is_valid_utf8(record))
                return Err{ProtocolError::of(ProtocolErrorKind::InvalidUtf8)};
            std::string text;
            text.reserve(record.size());
            for (std::size_t i = 0; i < record.size(); ++i) {
                // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", and a CR at the end
                // stays.
                if (record[i] == '\r' && i + 1 < record.size() && record[i + 1] == '\n') continue;
                text.push_back(static_cast<char>(record[i]));
            }
            provide.text = std::move(text);
        }
        // Records of other formats are stepped over here, so their lengths must be valid too.
        pos += len;
    }
    return provide;
}

}  // namespace

Result<ExtendedClipboardMessage> parse_extended_clipboard(std::uint32_t flags, ByteSpan payload,
                                                          std::uint64_t largest_text) {
    const std::uint32_t formats = flags & kFormatMask;
    // The order of the tests is the precedence when several action bits are set: kCaps, kProvide,
    // kRequest, then kNotify.
    if (flags & kCaps) {
        // Two format bits need 8 bytes of sizes. Only their presence is checked; the result
        // carries the formats without the sizes.
        const auto needed = static_cast<std::size_t>(std::popcount(formats)) * 4;
        if (payload.size() < needed) {
            return Err{ProtocolError::malformed("extended clipboard capabilities")};
        }
        return ExtendedClipboardMessage{Capabilities{formats}};
    }
    if (flags & kProvide) {
        VC_TRY_ASSIGN(Provide provide, parse_provide(flags, payload, largest_text));
        return ExtendedClipboardMessage{std::move(provide)};
    }
    if (flags & kRequest) return ExtendedClipboardMessage{Request{formats}};
    if (flags & kNotify) return ExtendedClipboardMessage{Notify{formats}};
    return ExtendedClipboardMessage{Other{flags}};
}

}  // namespace rfb_protocol::extclip
