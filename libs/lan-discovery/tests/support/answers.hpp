/*
 * Assembles its answers entirely in memory, without touching a socket. node_status_answer writes a
 * packet front to back: a 12-byte header, the name, the fixed record fields, the data length, the
 * name count, the entries and the statistics filler. AnswerShape changes single parts of that
 * layout, so a test can get an unusual packet while the rest stays as usual.
 * probe_matches_document is independent of these types and pastes its arguments into a fixed XML
 * envelope.
 */
#pragma once
// Builders of the answers a LAN machine sends: NetBIOS node-status responses
// and WS-Discovery ProbeMatches documents. Shared by the message tests and
// the answerers of the namespace tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lan_discovery::testing {

// Takes 18 bytes in the packet: 15 for the name, one for the suffix and two for the flags.
struct NameEntry {
    std::string name;  // up to 15 bytes, padded with spaces
    std::uint8_t suffix = 0x00;
    bool group = false;
};

struct AnswerShape {
    std::size_t statistics = 46;            // bytes after the entries
    // Changes only the count byte. The data length still follows the real entries, so the two can
    // be made to disagree.
    std::optional<std::uint8_t> announced;  // number of names claimed; default: the real count
    bool pointer_name = false;              // a compression pointer instead of the encoded name

    // The comma operator makes each setter return *this, so calls chain:
    // AnswerShape{}.announcing(5).with_statistics(0).
    AnswerShape& with_statistics(std::size_t n) { return statistics = n, *this; }
    AnswerShape& announcing(std::uint8_t n) { return announced = n, *this; }
    AnswerShape& with_pointer_name() { return pointer_name = true, *this; }
};

inline std::vector<std::uint8_t> node_status_answer(std::uint16_t transaction_id,
                                                    const std::vector<NameEntry>& entries,
                                                    AnswerShape shape = {}) {
    // Multi-byte values go high byte first: id 0x1234 becomes 0x12, 0x34. The counts that follow
    // the flags say no question and one answer.
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(transaction_id >> 8),
                                   static_cast<std::uint8_t>(transaction_id),
                                   0x84,
                                   0x00,  // response, authoritative
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x01,
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x00};
    // The pointer takes 2 bytes where the written-out name takes 34, so everything behind it moves
    // forward by 32. Its offset, 12, is the first byte after the header.
    if (shape.pointer_name) {
        d.insert(d.end(), {0xC0, 0x0C});
    } else {
        // A length of 32, then the wildcard name: each half byte is added to 'A', so '*' (0x2A)
        // becomes "CK" and each of the 15 zero bytes after it "AA".
        d.push_back(0x20);
        d.push_back('C');
        d.push_back('K');
        d.insert(d.end(), 30, 'A');
        d.push_back(0x00);
    }
    d.insert(d.end(), {0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});  // type, class, TTL
    // Count byte, entries and statistics: two entries with the default 46 give 1 + 36 + 46 = 83.
    const std::size_t rdlength = 1 + entries.size() * 18 + shape.statistics;
    d.push_back(static_cast<std::uint8_t>(rdlength >> 8));
    d.push_back(static_cast<std::uint8_t>(rdlength));
    d.push_back(shape.announced.value_or(static_cast<std::uint8_t>(entries.size())));
    for (const auto& e : entries) {
        // Cutting and then padding gives exactly 15 bytes for any length, which keeps the 18-byte
        // stride: "PC1" gets 12 spaces.
        std::string padded = e.name.substr(0, 15);
        padded.resize(15, ' ');
        d.insert(d.end(), padded.begin(), padded.end());
        d.push_back(e.suffix);
        d.push_back(e.group ? 0x84 : 0x04);  // group bit, active
        d.push_back(0x00);
    }
    d.insert(d.end(), shape.statistics, 0x00);
    return d;
}

// Writes one ProbeMatch per item, all with the same address; an empty list leaves ProbeMatches
// without children. Arguments are inserted unescaped, so they must already be valid XML text.
inline std::string probe_matches_document(
    const std::vector<std::string>& types_per_match,
    const std::string& address = "urn:uuid:6b2f5c5e-0000-4000-8000-000000000001") {
    std::string doc =
        R"(<?xml version="1.0" encoding="utf-8"?>)"
        R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" )"
        R"(xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
        R"(xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery" )"
        R"(xmlns:wsdp="http://schemas.xmlsoap.org/ws/2006/02/devprof" )"
        R"(xmlns:pub="http://schemas.microsoft.com/windows/pub/2005/07">)"
        "<soap:Header><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches"
        "</wsa:Action></soap:Header><soap:Body><wsd:ProbeMatches>";
    for (const auto& types : types_per_match) {
        // The line breaks and spaces around the address are part of the element's text, so a
        // reader has to trim them to get the bare address.
        doc += "<wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>\n  " + address +
               "  \n</wsa:Address></wsa:EndpointReference><wsd:Types>" + types +
               "</wsd:Types><wsd:XAddrs>http://198.51.100.9:5357/x</wsd:XAddrs>"
               "<wsd:MetadataVersion>1</wsd:MetadataVersion></wsd:ProbeMatch>";
    }
    doc += "</wsd:ProbeMatches></soap:Body></soap:Envelope>";
    return doc;
}

}  // namespace lan_discovery::testing
