// NetBIOS node status and WS-Discovery messages, byte for byte both ways,
// and the answers a hostile network can send.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "lan_discovery/messages.hpp"
#include "runtime/random.hpp"
#include "support/answers.hpp"

namespace lan_discovery {
namespace {

using testing::AnswerShape;
using testing::NameEntry;
using testing::node_status_answer;
using testing::probe_matches_document;

// Checks the message functions against exact bytes and against damaged input. Answers come from
// builders in the test support, which can vary the name's form, the announced count and the
// trailing statistics; the tests then change single bytes or cut the datagram and look at what the
// parser returns. The WS-Discovery tests cover the probe text, the element finder alone, and whole
// replies including a very large one. This helper just lets a vector be passed as a span.
std::optional<NodeStatus> parse(const std::vector<std::uint8_t>& d) {
    return parse_node_status(d);
}

// The direct query is compared in two pieces: its first six bytes on their own, where byte 3 is
// 0x00 instead of 0x10, and the rest against the broadcast form.
TEST(NodeStatusQuery, IsByteExact) {
    const auto broadcast = node_status_query(0x1234, true);
    const std::vector<std::uint8_t> expected = {
        0x12, 0x34, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
        0x20, 'C',  'K',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',
        'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',
        'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  'A',  0x00,  // "*"
        0x00, 0x21, 0x00, 0x01};                                     // NBSTAT, IN
    EXPECT_EQ(std::vector<std::uint8_t>(broadcast.begin(), broadcast.end()), expected);

    const auto direct = node_status_query(0x1234, false);
    EXPECT_EQ(direct.size(), 50u);
    EXPECT_EQ(std::vector<std::uint8_t>(direct.begin(), direct.begin() + 6),
              (std::vector<std::uint8_t>{0x12, 0x34, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(std::vector<std::uint8_t>(direct.begin() + 6, direct.end()),
              std::vector<std::uint8_t>(expected.begin() + 6, expected.end()));
}

TEST(NodeStatusAnswer, NameAndWorkgroup) {
    // Both names have a decoy. The "PC1" entry with suffix 0x20 and the "WORKGROUP" entry with
    // 0x1E are passed over for their suffix, and "OTHER" comes too late, as the first name of its
    // kind is kept.
    const auto d = node_status_answer(0xBEEF, {{"WORKGROUP", 0x00, true},
                                               {"PC1", 0x20, false},
                                               {"PC1", 0x00, false},
                                               {"OTHER", 0x00, false},
                                               {"WORKGROUP", 0x1E, true}});
    const auto status = parse(d);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "PC1");
    EXPECT_EQ(status->workgroup, "WORKGROUP");
    EXPECT_EQ(status->transaction_id, 0xBEEF);

    // Here the answer's name is a two-byte pointer, so all later offsets are 32 bytes lower than
    // with the name written out.
    const auto pointer = parse(node_status_answer(1, {{"PC2"}}, AnswerShape().with_pointer_name()));
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->name, "PC2");
    EXPECT_EQ(pointer->workgroup, std::nullopt);
}

TEST(NodeStatusAnswer, NamesAreReadAsLatin1AndSanitised) {
    EXPECT_EQ(parse(node_status_answer(1, {{"CAF\xE9"}}))->name, "CAF\xC3\xA9");
    // The literal is split because a hex escape takes in all hex digits that follow: "\x1b1" would
    // be read as one character.
    EXPECT_EQ(parse(node_status_answer(1, {{"PC\x01\x1b"
                                            "1"}}))
                  ->name,
              "PC1");
    // A name of only controls or blanks is skipped; the next one counts.
    EXPECT_EQ(parse(node_status_answer(1, {{"\x01\x02"}, {"      "}, {"REAL"}}))->name, "REAL");
    // The name ends at the first zero byte.
    EXPECT_EQ(parse(node_status_answer(1, {{std::string("AB\0CD", 5)}}))->name, "AB");
}

TEST(NodeStatusAnswer, ReadsAtMost64Entries) {
    // Seventy entries are present and 200 announced, so it is the cap and not the datagram's size
    // that ends the reading. Index 63 is the 64th entry, the last one read.
    std::vector<NameEntry> entries(70, NameEntry{"GROUP", 0x00, true});
    entries[63] = {"SIXTYFOUR"};
    EXPECT_EQ(parse(node_status_answer(1, entries, AnswerShape().announcing(200)))->name,
              "SIXTYFOUR");
    entries[63] = {"GROUP", 0x00, true};
    // One place later the name is out of reach. The group entries before it give a workgroup only,
    // so there is no result.
    entries[64] = {"TOOLATE"};
    EXPECT_FALSE(parse(node_status_answer(1, entries, AnswerShape().announcing(200))));
}

// Each case breaks one condition of the parser. The offsets belong to an answer with a written-out
// name: byte 2 holds the response bit, byte 7 the low half of the answer count, byte 47 the low
// half of the type, and byte 56 the number of names. 0xBF at byte 12 is just below the pointer
// range and so is read as a label of 191 bytes.
TEST(NodeStatusAnswer, HostileAnswersGiveNothing) {
    const auto good = node_status_answer(7, {{"PC1"}, {"WORKGROUP", 0x00, true}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
    };
    // Works on a copy, so a change for one case doesn't carry over into the next.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto d = good;
        d[at] = value;
        return d;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 12)},
        {"not a response", with(2, 0x04)},
        {"no answer", with(7, 0x00)},
        {"type NB, not NBSTAT", with(47, 0x20)},
        {"no names", with(56, 0x00)},
        {"five names announced, four present",
         node_status_answer(7, {{"PC1"}, {"B"}, {"C"}, {"D"}},
                            AnswerShape().with_statistics(0).announcing(5))},
        {"only group names", node_status_answer(7, {{"WG", 0x00, true}, {"WG2", 0x00, true}})},
        {"only other suffixes", node_status_answer(7, {{"PC1", 0x20}, {"PC1", 0x03}})},
        {"label running past the end", with(12, 0xBF)},
    };
    // A name made only of short labels that runs off the end.
    std::vector<std::uint8_t> labels(good.begin(), good.begin() + 12);
    while (labels.size() < 200) labels.push_back(0x05);
    // From 12 the walk goes in steps of 6 and reaches 198; the label there would need bytes up to
    // 204 of 200, so the parser gives up.
    cases.push_back({"labels to the end", labels});
    for (const auto& c : cases) EXPECT_FALSE(parse(c.datagram)) << c.what;
}

TEST(NodeStatusAnswer, LengthLimitAndEveryTruncation) {
    // 74 bytes is too short even when well formed; 75 is enough.
    const std::vector<NameEntry> one = {{"PC1"}};
    // The size adds up as 12 for the header, 2 for the pointer, 10 for the fixed fields, 1 for the
    // count, 18 for one entry and 31 for statistics: 74. One more byte of statistics makes 75.
    const auto at74 =
        node_status_answer(1, one, AnswerShape().with_statistics(31).with_pointer_name());
    const auto at75 =
        node_status_answer(1, one, AnswerShape().with_statistics(32).with_pointer_name());
    // Asserted first, because the two checks below mean nothing if the builder's sizes are off.
    ASSERT_EQ(at74.size(), 74u);
    ASSERT_EQ(at75.size(), 75u);
    EXPECT_FALSE(parse(at74));
    EXPECT_TRUE(parse(at75));

    // Any cut of a good answer gives nothing or the same answer, never more.
    const auto good = node_status_answer(9, {{"WG", 0x00, true}, {"PC1"}, {"PC1", 0x20}});
    const auto full = parse(good);
    ASSERT_TRUE(full);
    // Header, written-out name, fixed fields, count and three entries: 111 bytes. Cuts below 75
    // fail on the minimum length, those from 75 to 110 on the room for the entries.
    const std::size_t entries_end = 12 + 34 + 10 + 1 + 3 * 18;
    for (std::size_t n = 0; n <= good.size(); ++n) {
        // The span ends at the cut although the vector goes on, so the parser is told the shorter
        // length and must keep to it.
        const auto cut = parse_node_status(std::span(good.data(), n));
        if (n < entries_end) {
            EXPECT_FALSE(cut) << n;
        } else {
            // What follows the entries is not read, so losing part of it changes nothing.
            EXPECT_EQ(cut, full) << n;
        }
    }
}

// Compares the whole text, so even a changed blank or attribute order in the probe shows up.
TEST(WsDiscoveryProbe, DocumentIsExact) {
    EXPECT_EQ(probe_document("0a1b2c3d-0000-4000-8000-00000000abcd"),
              R"(<?xml version="1.0" encoding="utf-8"?>)"
              R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope")"
              R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
              R"( xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
              "<soap:Header>"
              "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
              "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
              "<wsa:MessageID>urn:uuid:0a1b2c3d-0000-4000-8000-00000000abcd</wsa:MessageID>"
              "</soap:Header>"
              "<soap:Body><wsd:Probe/></soap:Body>"
              "</soap:Envelope>");
}

TEST(WsDiscoveryProbe, MessageIdentifiers) {
    std::array<std::uint8_t, 16> ones{};
    // All bits set shows which ones are forced to zero: byte 6 turns into 4f and byte 8 into bf.
    ones.fill(0xFF);
    EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::uint8_t, 16> counting{};
    // Gives 00, 11, 22 and so on up to ff, so a byte in the wrong place is easy to spot. Byte 6
    // changes from 66 to 46, while 88 in byte 8 already has the right top bits.
    for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");

    runtime::FailingRandom failing;
    // Even without random bytes the version and variant digits are set.
    EXPECT_EQ(new_message_id(failing), "00000000-0000-4000-8000-000000000000");
    runtime::SeededRandom seeded(42);
    // Both identifiers come from one source, so the second draw has to move on from the first.
    const std::string a = new_message_id(seeded);
    const std::string b = new_message_id(seeded);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(
        a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a;
}

// The finder is tested without the reply parser, with "Types" as the name and a search from the
// start. A case without content expects no element at all, which differs from the empty content of
// a self-closing one.
TEST(ElementFinder, FindsTagsWithAndWithoutAttributes) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        // The tag name ends at ">" as well as at white space or "/".
        {"no attribute", "<d:Types>wsdp:Device pub:Computer</d:Types>", "wsdp:Device pub:Computer"},
        {"attribute", R"(<d:Types a="1">x</d:Types>)", "x"},
        {"tab before attribute", "<d:Types\ta='1'>x</d:Types>", "x"},
        {"no prefix", "<Types>x</Types>", "x"},
        {"self-closing", "<d:Types/>", ""},
        {"self-closing with blank", "<d:Types />", ""},
        {"empty", "<d:Types></d:Types>", ""},
        {"closing tag first is skipped", "</d:Types><d:Types>y</d:Types>", "y"},
        {"other element first", "<d:TypesX>n</d:TypesX><d:Types>y</d:Types>", "y"},
        {"case matters", "<d:types>n</d:types>", std::nullopt},
        {"closing with another prefix", "<d:Types>x</e:Types>", std::nullopt},
        {"closing missing", "<d:Types>x", std::nullopt},
        {"no >", "<d:Types", std::nullopt},
        {"nothing", "plain text", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = element(c.text, "Types", 0);
        if (!c.content) {
            EXPECT_FALSE(found) << c.what;
        } else {
            // Stops the test here when nothing was found, as the next line reads through the
            // optional.
            ASSERT_TRUE(found) << c.what;
            EXPECT_EQ(std::string(found->content), *c.content) << c.what;
        }
    }
    const std::string two = "<a:X>1</a:X><b:X>2</b:X>";
    const auto first = element(two, "X", 0);
    ASSERT_TRUE(first);
    // The first element takes 12 characters, so the second search begins exactly at "<b:X>"; the
    // differing prefix doesn't matter.
    EXPECT_EQ(first->after, 12u);
    EXPECT_EQ(element(two, "X", first->after)->content, "2");
}

TEST(ProbeMatches, ComputersAndOtherDevices) {
    const auto matches =
        parse_probe_matches(probe_matches_document({"wsdp:Device pub:Computer", "wsdp:Device"}));
    // Has to hold before the two matches are indexed.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_TRUE(matches[0].is_computer);
    EXPECT_FALSE(matches[1].is_computer);
    EXPECT_EQ(matches[0].address, "urn:uuid:6b2f5c5e-0000-4000-8000-000000000001");

    struct Case {
        const char* what;
        std::string text;
        std::vector<ProbeMatch> expected;
    };
    // The expected values are the address, then whether it is a computer. An absent address stays
    // an empty string and still counts as a match, while a match without its closing tag is left
    // out altogether.
    const Case cases[] = {
        {"self-closing Types", "<ProbeMatch><Types/></ProbeMatch>", {{"", false}}},
        {"no Address", "<ProbeMatch><Types>Computer</Types></ProbeMatch>", {{"", true}}},
        {"local part only", "<ProbeMatch><Types>x:y:Computer</Types></ProbeMatch>", {{"", true}}},
        {"not a prefix match",
         "<ProbeMatch><Types>pub:Computers pub:MyComputer</Types></ProbeMatch>",
         {{"", false}}},
        {"line breaks and tabs between types",
         "<ProbeMatch><Types>\n\twsdp:Device\n\tpub:Computer\n</Types></ProbeMatch>",
         {{"", true}}},
        {"no-break space separates types too",
         "<ProbeMatch><Types>wsdp:Device\xC2\xA0pub:Computer</Types></ProbeMatch>",
         {{"", true}}},
        {"the wrapper alone is no match", "<ProbeMatches></ProbeMatches>", {}},
        {"unterminated match", "<ProbeMatch><Types>pub:Computer</Types>", {}},
        {"not XML", "\x01\x02<<<>>>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_probe_matches(c.text), c.expected) << c.what;
}

TEST(ProbeMatches, OversizeAndHostileDocumentsStayLinear) {
    // A megabyte of unclosed tags and brackets, then a real match.
    std::string hostile;
    while (hostile.size() < (1u << 20)) hostile += "<ProbeMatch <a:Types <<<>";
    // The closing tag here carries the "wsd:" prefix, so it can't close the unprefixed ProbeMatch
    // in front of it.
    const std::string tail = "<wsd:ProbeMatch><wsd:Types>pub:Computer</wsd:Types></wsd:ProbeMatch>";
    const auto started = std::chrono::steady_clock::now();
    const auto matches = parse_probe_matches(hostile + tail);
    // A generous limit: one pass over a megabyte stays far below it, while a new search to the end
    // for each opening would not be expected to.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // "<ProbeMatch <a:Types <<<>" opens a ProbeMatch that is never closed:
    // the finder stops there, as it does for any missing closing tag.
    EXPECT_TRUE(matches.empty());

    // The well-formed counterpart: every search goes on where the last match ended, so 5000
    // matches are all found without rereading the earlier ones.
    std::string many;
    for (int i = 0; i < 5000; ++i) many += tail;
    EXPECT_EQ(parse_probe_matches(many).size(), 5000u);
}

}  // namespace
}  // namespace lan_discovery
