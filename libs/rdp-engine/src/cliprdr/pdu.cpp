/*
 * Translates between the bytes of clipboard PDUs and typed messages, and between the host's
 * UTF-16LE text with CR LF line ends and local UTF-8 with LF. Reading checks each length before
 * the bytes behind it are touched and reports a broken message as an error string. The builders
 * put an 8-byte header before the payload, and `select` reduces a host's format list to the ids
 * worth fetching. Nothing is remembered between calls, so the caller passes the negotiated
 * `long_names` to reading and writing alike.
 */
#include "cliprdr/pdu.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/utf8.hpp"

namespace rdp_engine::clipboard {

namespace {

// Neither this nor `u32` checks bounds: the caller must know that 2 or 4 bytes are there.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must append exactly `length` bytes, as the header already states that number.
Bytes header(std::uint16_t type, std::uint16_t flags, std::size_t length) {
    Bytes b;
    b.reserve(8 + length);
    put16(b, type);
    put16(b, flags);
    put32(b, static_cast<std::uint32_t>(length));
    return b;
}

using runtime::append_utf8;

// UTF-16LE units up to the first zero unit, as UTF-8.
std::string utf16_to_utf8(std::span<const std::uint8_t> b) {
    std::string out;
    // An odd last byte is ignored.
    const std::size_t units = b.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = u16(b, 2 * i);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t low = u16(b, 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // A surrogate pair joins into one code point: 0xD83D 0xDE00 gives 0x10000 + 0xF400
                // + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD, and the unit after it is read on its
        // own.
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u);
    }
    return out;
}

// The code points of UTF-8 text; invalid sequences become U+FFFD.
template <class F>
void each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // `kLeast` is indexed by length: 0xC0 0x80 decodes to 0 in two bytes, below 0x80, and is
        // rejected as overlong.
        if (ok && (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            f(U'\uFFFD');
            // Steps over one byte rather than the claimed length, so a valid character right after
            // a broken lead byte is not lost. 0xC0 0x80 thus yields two U+FFFD.
            ++i;
            continue;
        }
        f(cp);
        i += n;
    }
}

void put_utf16(Bytes& b, std::string_view utf8) {
    each_code_point(utf8, [&](char32_t cp) {
        if (cp >= 0x10000) {
            // Splits the 20 bits left into two halves: U+1F600 leaves 0xF600, which gives 0xD83D
            // and 0xDE00.
            cp -= 0x10000;
            put16(b, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            put16(b, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put16(b, static_cast<std::uint16_t>(cp));
        }
    });
}

bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // `std::tolower` is undefined for negative values, which a plain `char` above 0x7F
               // can have.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

runtime::Result<host::FormatList, std::string> read_format_list(std::span<const std::uint8_t> data,
                                                                std::uint16_t flags,
                                                                bool long_names) {
    host::FormatList list;
    if (!long_names) {
        // Short names: 4-byte id and a 32-byte name, ASCII or UTF-16.
        if (data.size() % 36 != 0)
            return runtime::Err{std::string("a short format list of a broken length")};
        // Empty data passes the check above and gives an empty list.
        for (std::size_t at = 0; at < data.size(); at += 36) {
            HostFormat f{u32(data, at), {}};
            const auto name = data.subspan(at + 4, 32);
            if (flags & kAsciiNames) {
                // A name that fills all 32 bytes has no zero; `end` is then the end of the field.
                const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
                f.name.assign(name.begin(), end);
            } else {
                f.name = utf16_to_utf8(name);
            }
            list.formats.push_back(std::move(f));
        }
        return list;
    }
    std::size_t at = 0;
    while (at < data.size()) {
        // The smallest entry is 6 bytes: a 4-byte id and the zero unit that ends an empty name.
        if (data.size() - at < 6)
            return runtime::Err{std::string("a format list entry is cut off")};
        HostFormat f{u32(data, at), {}};
        at += 4;
        std::size_t end = at;
        while (end + 1 < data.size() && u16(data, end) != 0) end += 2;
        // The scan moves in whole units and stops at a zero unit or when fewer than 2 bytes are
        // left; the second case means the terminator is missing.
        if (end + 1 >= data.size()) return runtime::Err{std::string("a format name has no end")};
        f.name = utf16_to_utf8(data.subspan(at, end - at));
        at = end + 2;
        list.formats.push_back(std::move(f));
    }
    return list;
}

}  // namespace

runtime::Result<HostMessage, std::string> read_message(std::span<const std::uint8_t> pdu,
                                                       bool long_names) {
    if (pdu.size() < 8) return runtime::Err{std::string("a clipboard PDU shorter than its header")};
    const std::uint16_t type = u16(pdu, 0);
    const std::uint16_t flags = u16(pdu, 2);
    const std::uint64_t length = u32(pdu, 4);
    // The size is at least 8 here, so the subtraction cannot wrap. Bytes past the stated length
    // are ignored.
    if (length > pdu.size() - 8)
        return runtime::Err{std::string("a clipboard PDU longer than its data")};
    const auto data = pdu.subspan(8, static_cast<std::size_t>(length));
    switch (type) {
        case kMonitorReady:
            return HostMessage{host::MonitorReady{}};
        case kCapabilities: {
            host::Capabilities caps;
            if (data.size() < 4) return runtime::Err{std::string("clipboard capabilities cut off")};
            const std::uint16_t count = u16(data, 0);
            // The sets start after the 2-byte count and 2 more bytes that are not read.
            std::size_t at = 4;
            for (std::uint16_t i = 0; i < count; ++i) {
                if (data.size() - at < 4)
                    return runtime::Err{std::string("a capability set cut off")};
                const std::uint16_t set = u16(data, at);
                const std::uint16_t set_length = u16(data, at + 2);
                // The lower bound makes each round advance, and the upper one keeps `at` within
                // the data, so the subtractions above cannot wrap.
                if (set_length < 4 || set_length > data.size() - at)
                    return runtime::Err{std::string("a capability set of a broken length")};
                // The flags sit 8 bytes into the set, after its type, length and a 4-byte field,
                // hence the minimum of 12.
                if (set == 1 && set_length >= 12)
                    caps.long_names = (u32(data, at + 8) & kUseLongFormatNames) != 0;
                at += set_length;
            }
            return HostMessage{caps};
        }
        case kFormatList: {
            auto list = read_format_list(data, flags, long_names);
            if (!list) return runtime::Err{std::move(list).error()};
            return HostMessage{std::move(*list)};
        }
        case kFormatListResponse:
            return HostMessage{host::FormatListResponse{}};
        case kDataRequest:
            if (data.size() < 4)
                return runtime::Err{std::string("a data request without its format")};
            return HostMessage{host::DataRequest{u32(data, 0)}};
        case kDataResponse: {
            host::DataResponse response;
            // A failed or oversized answer still becomes a `DataResponse`, without data, so that
            // the clipboard can take the flavour off its pending queue.
            if (!(flags & kResponseFail) && data.size() <= kMaxHostData)
                response.data = Bytes(data.begin(), data.end());
            return HostMessage{std::move(response)};
        }
        default:
            return HostMessage{host::Ignored{type}};
    }
}

// PNG and RTF are found by name, and the host's own id is kept because the later request must use
// it; the first match wins. A PNG is preferred to a bitmap and DIBV5 to DIB, wherever they stand
// in the list.
Selection select(const std::vector<HostFormat>& formats) {
    Selection s;
    std::optional<std::uint32_t> png, dibv5, dib;
    for (const auto& f : formats) {
        if (f.id == kUnicodeText) s.text = true;
        if (!png && same_ascii_case(f.name, kPngName)) png = f.id;
        if (f.id == kDibV5) dibv5 = f.id;
        if (f.id == kDib) dib = f.id;
        if (!s.rtf_format && same_ascii_case(f.name, kRtfName)) s.rtf_format = f.id;
    }
    if (png) {
        s.image = Selection::Image::Png;
        s.image_format = *png;
    } else if (dibv5 || dib) {
        s.image = Selection::Image::Bitmap;
        s.image_format = dibv5 ? *dibv5 : *dib;
    }
    return s;
}

Bytes capabilities_pdu(bool long_names) {
    // 16 bytes follow: 4 for the count and padding, 12 for the one set.
    Bytes b = header(kCapabilities, 0, 16);
    put16(b, 1);  // one set
    put16(b, 0);
    put16(b, 1);  // CB_CAPSTYPE_GENERAL
    put16(b, 12);
    put32(b, 2);  // CB_CAPS_VERSION_2
    put32(b, long_names ? kUseLongFormatNames : 0);
    return b;
}

Bytes format_list_pdu(const std::vector<HostFormat>& formats, bool long_names) {
    Bytes data;
    for (const auto& f : formats) {
        put32(data, f.id);
        if (long_names) {
            put_utf16(data, f.name);
            put16(data, 0);
        } else {
            Bytes name;
            put_utf16(name, f.name);
            // Shorter names are padded and longer ones cut: 3 ASCII characters take 6 bytes and
            // get 26 zeros.
            name.resize(32, 0);  // a 16-character name fills the field
            data.insert(data.end(), name.begin(), name.end());
        }
    }
    // The payload is built first because the header needs its size.
    Bytes b = header(kFormatList, 0, data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes format_list_response_pdu(bool ok) {
    return header(kFormatListResponse, ok ? kResponseOk : kResponseFail, 0);
}

Bytes data_request_pdu(std::uint32_t format) {
    Bytes b = header(kDataRequest, 0, 4);
    put32(b, format);
    return b;
}

// Empty data and no data differ: the first is a success of length 0, the second a failure.
Bytes data_response_pdu(const std::optional<Bytes>& data) {
    if (!data) return header(kDataResponse, kResponseFail, 0);
    Bytes b = header(kDataResponse, kResponseOk, data->size());
    b.insert(b.end(), data->begin(), data->end());
    return b;
}

std::string local_text(std::span<const std::uint8_t> utf16) {
    const std::string text = utf16_to_utf8(utf16);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when an LF follows it; a lone CR stays in the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

Bytes host_text(std::string_view utf8) {
    std::string lines;
    lines.reserve(utf8.size() + utf8.size() / 16);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Adds a CR only where none precedes the LF, so text that already has CR LF is not
        // doubled: LF becomes CR LF, and CR LF stays.
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) lines.push_back('\r');
        lines.push_back(utf8[i]);
    }
    Bytes b;
    // Enough without regrowth: no UTF-8 byte gives more than one 2-byte unit, and the last 2 bytes
    // are for the terminator.
    b.reserve(lines.size() * 2 + 2);
    put_utf16(b, lines);
    put16(b, 0);
    return b;
}

}  // namespace rdp_engine::clipboard
