// NetBIOS node status and WS-Discovery: building the probes, reading the
// answers without trusting a length or an offset from the network.

#include "lan_discovery/messages.hpp"

#include <algorithm>

#include "bonjour_discovery/records.hpp"
#include "bonjour_discovery/text.hpp"
#include "runtime/random.hpp"

namespace lan_discovery {

namespace {

namespace text = bonjour_discovery::text;

// Builds the two probes and turns the answers into plain values. The NetBIOS side writes a fixed
// 50-byte query and walks the answer by offsets, checking each against the datagram's size before
// reading. The WS-Discovery side fills in a fixed XML document and picks elements out of the reply
// by text search, without a full XML parser. The functions keep no state, and malformed input
// gives an empty result, so callers can simply ignore such datagrams.
constexpr std::size_t kMinNodeStatus = 75;  // longer than 74 bytes
constexpr std::size_t kNameEntrySize = 18;
// Caps the entries read, whatever count the answer announces.
constexpr std::size_t kMaxNameEntries = 64;
constexpr std::size_t kMachineNameLimit = 128;
constexpr std::uint16_t kTypeNbstat = 0x0021;

// Reads two bytes, high one first: 0x00 0x21 gives 0x0021. The caller has to make sure that at + 1
// is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The first character of Unicode white space at or after `from`, as a byte
// position and its length; npos when there is none.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view s, std::size_t from) {
    std::size_t pos = from;
    while (pos < s.size()) {
        const std::size_t at = pos;
        // next_scalar has moved pos past the character, so the difference is its length in bytes:
        // a no-break space (C2 A0) at position 1 gives {1, 2}.
        if (text::is_white_space(text::next_scalar(s, pos))) return {at, pos - at};
    }
    return {std::string_view::npos, 0};
}

std::string_view trim(std::string_view s) {
    // Leading: skip white space characters one by one.
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!text::is_white_space(text::next_scalar(s, next))) break;
        pos = next;
    }
    s.remove_prefix(pos);
    // Trailing: find the end of the last character that is not white space.
    std::size_t end = 0;
    pos = 0;
    while (pos < s.size()) {
        // UTF-8 is decoded forwards, so the end is found by noting the position after each visible
        // character: "ab " sets end to 1, then 2, and the blank leaves it at 2.
        if (!text::is_white_space(text::next_scalar(s, pos))) end = pos;
    }
    return s.substr(0, end);
}

// Drops a namespace prefix up to the last colon, so "x:y:Computer" gives "Computer"; a name
// without a colon is returned whole.
std::string_view local_part(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool lists_computer(std::string_view types) {
    std::size_t pos = 0;
    while (pos < types.size()) {
        const auto [space, length] = find_white_space(types, pos);
        const std::size_t end = space == std::string_view::npos ? types.size() : space;
        // Compares whole words, so "Computers" doesn't count. Two separators in a row give an
        // empty word, which is skipped.
        if (end > pos && local_part(types.substr(pos, end - pos)) == "Computer") return true;
        if (space == std::string_view::npos) break;
        pos = space + length;
    }
    return false;
}

}  // namespace

std::array<std::uint8_t, kNodeStatusQuerySize> node_status_query(std::uint16_t transaction_id,
                                                                 bool broadcast) {
    // Bytes not set below stay zero, among them the counts of answers and additional records. The
    // layout is 12 bytes of header, 34 of name and 4 of type and class.
    std::array<std::uint8_t, kNodeStatusQuerySize> q{};
    q[0] = static_cast<std::uint8_t>(transaction_id >> 8);
    q[1] = static_cast<std::uint8_t>(transaction_id);
    q[2] = 0x00;
    // The broadcast flag, the one difference between the two kinds of query.
    q[3] = broadcast ? 0x10 : 0x00;
    q[5] = 1;  // one question
    // The length of the name label: 32 letters for 16 bytes, two per byte.
    q[12] = 0x20;
    // The first-level encoding of "*" and fifteen zero bytes: each nibble
    // plus 'A'; 0x2A gives "CK", 0x00 gives "AA".
    q[13] = 'C';
    q[14] = 'K';
    std::fill(q.begin() + 15, q.begin() + 45, static_cast<std::uint8_t>('A'));
    q[45] = 0x00;
    q[46] = 0x00;
    q[47] = 0x21;  // NBSTAT
    q[48] = 0x00;
    q[49] = 0x01;  // IN
    return q;
}

std::optional<NodeStatus> parse_node_status(std::span<const std::uint8_t> d) {
    // With 75 bytes assured, the fixed header fields below can be read without further checks.
    if (d.size() < kMinNodeStatus) return std::nullopt;
    if ((d[2] & 0x80) == 0) return std::nullopt;  // not a response
    if (be16(d, 6) == 0) return std::nullopt;     // no answer

    // The answer's name: labels, ended by a zero byte or a pointer.
    std::size_t pos = 12;
    for (;;) {
        if (pos >= d.size()) return std::nullopt;
        const std::uint8_t length = d[pos];
        if (length == 0) {
            pos += 1;
            break;
        }
        // A pointer takes two bytes and ends the name. It is not followed, since the name's text
        // isn't needed, so a pointer can't cause a loop.
        if (length >= 0xC0) {
            pos += 2;
            break;
        }
        // Requires one more byte after the label, as a name must go on or end. Each step moves
        // ahead by at least two bytes, so the walk ends.
        if (pos + 1 + length >= d.size()) return std::nullopt;
        pos += 1 + length;
    }
    // With the usual 32-letter name the walk goes from 12 to 45, past the zero byte to 46; the
    // type is at 46 and 47, the count at 56 and the first entry at 57.
    if (pos + 2 > d.size() || be16(d, pos) != kTypeNbstat) return std::nullopt;
    // Type, class (2), time to live (4) and data length (2), then the count.
    const std::size_t count_at = pos + 10;
    if (count_at >= d.size() || d[count_at] == 0) return std::nullopt;
    const std::size_t entries = std::min<std::size_t>(d[count_at], kMaxNameEntries);
    const std::size_t first = count_at + 1;
    // Covers the capped number of entries, so the loop needs no checks of its own. An answer
    // announcing 200 names passes if the first 64 are there: 64 * 18 = 1152 bytes.
    if (first + entries * kNameEntrySize > d.size()) return std::nullopt;

    NodeStatus status;
    bool have_name = false;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = first + i * kNameEntrySize;
        if (d[at + 15] != 0x00) continue;  // only the workstation / domain suffix
        std::string latin1;
        // Each byte is taken as a Latin-1 character, so 0xE9 becomes two bytes of UTF-8. The name
        // ends at a zero byte or after 15 bytes.
        for (std::size_t k = 0; k < 15 && d[at + k] != 0; ++k) text::append_utf8(latin1, d[at + k]);
        std::string name = bonjour_discovery::sanitize_text(latin1, kMachineNameLimit);
        if (name.empty()) continue;
        // The top bit of the entry's flags separates group names from a machine's own name. The
        // first usable one of each kind wins.
        const bool group = (d[at + 16] & 0x80) != 0;
        if (group) {
            if (!status.workgroup) status.workgroup = std::move(name);
        } else if (!have_name) {
            status.name = std::move(name);
            have_name = true;
        }
    }
    // A workgroup alone is not enough to describe a machine.
    if (!have_name) return std::nullopt;
    status.transaction_id = be16(d, 0);
    return status;
}

// Sets the version and variant bits over whatever came in: 0xFF becomes 0x4F in byte 6 and 0xBF in
// byte 8. The array is taken by value, so the caller's bytes stay as they are.
std::string uuid_v4_text(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

std::string new_message_id(runtime::RandomSource& random) {
    std::array<std::uint8_t, 16> bytes{};
    // A failed source may have left some bytes filled; clearing them gives a fixed, still
    // well-formed identifier.
    if (!random.fill(bytes)) bytes.fill(0);
    return uuid_v4_text(bytes);
}

// The empty Probe names no type, so devices of other kinds may answer too, and the worker picks
// out the computers. The identifier is inserted without escaping and must be plain text.
std::string probe_document(std::string_view message_id) {
    std::string doc;
    doc.reserve(640);
    doc += R"(<?xml version="1.0" encoding="utf-8"?>)";
    doc += R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope")";
    doc += R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")";
    doc += R"( xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery">)";
    doc += "<soap:Header>";
    doc += "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
    doc += "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>";
    doc += "<wsa:MessageID>urn:uuid:";
    doc += message_id;
    doc += "</wsa:MessageID>";
    doc += "</soap:Header>";
    doc += "<soap:Body><wsd:Probe/></soap:Body>";
    doc += "</soap:Envelope>";
    return doc;
}

// Finds the next element with this local name at or after start, whatever its prefix. The content
// is a view into text, so text must outlive it. For "<a:X>1</a:X>" the content is the "1" at
// position 5, and after is 12, where the next search can go on.
std::optional<Element> element(std::string_view text, std::string_view local_name,
                               std::size_t start) {
    std::size_t from = start;
    while (from < text.size()) {
        const std::size_t open = text.find('<', from);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = text.substr(open + 1, close - open - 1);
        // The name ends at white space, "/" or the end of the tag (">").
        std::size_t name_end = std::min(tag.find('/'), tag.size());
        name_end = std::min(name_end, find_white_space(tag.substr(0, name_end), 0).first);
        const std::string_view name = tag.substr(0, name_end);
        // The test for an empty tag comes first, so front and back are never called on one. A tag
        // that doesn't match is stepped over, not its content, so nested elements are found.
        if (tag.empty() || tag.front() == '/' || local_part(name) != local_name) {
            from = close + 1;
            continue;
        }
        // A self-closing element has empty content; the view still points into the text.
        if (tag.back() == '/') return Element{text.substr(close + 1, 0), close + 1};
        std::string closing = "</";
        closing += name;
        closing += '>';
        const std::size_t end = text.find(closing, close + 1);
        // Gives up instead of trying later tags. Searching to the end again for each unclosed tag
        // would make the time grow with the square of the size.
        if (end == std::string_view::npos) return std::nullopt;
        return Element{text.substr(close + 1, end - close - 1), end + closing.size()};
    }
    return std::nullopt;
}

std::vector<ProbeMatch> parse_probe_matches(std::string_view text) {
    std::vector<ProbeMatch> matches;
    std::size_t pos = 0;
    while (auto match = element(text, "ProbeMatch", pos)) {
        ProbeMatch m;
        // Both searches start at 0 in this match's own content, so their order doesn't matter and
        // nothing is taken from a neighbouring match. A missing element leaves the default value.
        if (auto address = element(match->content, "Address", 0)) {
            m.address = std::string(trim(address->content));
        }
        if (auto types = element(match->content, "Types", 0)) {
            m.is_computer = lists_computer(types->content);
        }
        matches.push_back(std::move(m));
        pos = match->after;
    }
    return matches;
}

}  // namespace lan_discovery
