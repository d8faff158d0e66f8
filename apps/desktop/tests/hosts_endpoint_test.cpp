// Endpoint text: what the search field accepts as an address, how endpoint
// text splits into host and port, and the host comparison.

#include "hosts/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellicast::hosts {
namespace {

using namespace std::string_literals;

// Tables of input and expected output pin down how typed or stored address text becomes a host and
// a port. The search query path is strict and yields no endpoint for doubtful text, while
// split_endpoint returns a host and port for every row of its table, falling back to 5900. The
// remaining tests cover the pieces around them: the port parser, the host comparison, the joining
// of host and port, and the trimming of blanks. The tests share no state, so their order does not
// matter.
TEST(EndpointFromQuery, AddressesNamesAndPorts) {
    // An empty optional means the text is refused. Otherwise the result is normalised: a missing
    // port comes from default_port, leading zeros go, and a bare IPv6 address gains brackets, so
    // "::1" with 3389 gives "[::1]:3389". A named zone such as %en0 passes only inside brackets,
    // while a numeric one also passes bare.
    const struct {
        std::string text;
        std::uint16_t default_port;
        std::optional<std::string> endpoint;
    } cases[] = {
        // Host names and IPv4.
        {"mac-mini.local", 5900, "mac-mini.local:5900"},
        {"mac-mini.local:5901", 5900, "mac-mini.local:5901"},
        {"my_host", 5900, "my_host:5900"},
        {"server", 3389, "server:3389"},
        {"10.0.0.5", 5900, "10.0.0.5:5900"},
        {"10.0.0.5:22", 5900, "10.0.0.5:22"},
        {"10.0.0.5:00022", 5900, "10.0.0.5:22"},
        // Ports at and past the ends of the range.
        {"10.0.0.5:0", 5900, std::nullopt},
        {"10.0.0.5:1", 5900, "10.0.0.5:1"},
        {"10.0.0.5:65535", 5900, "10.0.0.5:65535"},
        {"10.0.0.5:65536", 5900, std::nullopt},
        {"10.0.0.5:100000", 5900, std::nullopt},
        {"10.0.0.5:+22", 5900, std::nullopt},
        {"10.0.0.5:-1", 5900, std::nullopt},
        {"10.0.0.5:", 5900, std::nullopt},
        {":5900", 5900, std::nullopt},
        // IPv6, bare and bracketed, with and without a zone.
        {"fe80::1", 5900, "[fe80::1]:5900"},
        {"::1", 3389, "[::1]:3389"},
        {"fe80::1%4", 5900, "[fe80::1%4]:5900"},
        {"fe80::1%en0", 5900, std::nullopt},
        {"::ffff:10.0.0.5", 5900, "[::ffff:10.0.0.5]:5900"},
        {"[fe80::1]", 5900, "[fe80::1]:5900"},
        {"[fe80::1%en0]:5901", 5900, "[fe80::1%en0]:5901"},
        {"[::1]:65535", 5900, "[::1]:65535"},
        {"[::1]:0", 5900, std::nullopt},
        {"[::1]:65536", 5900, std::nullopt},
        {"[::1]:", 5900, std::nullopt},
        {"[]", 5900, std::nullopt},
        {"[]:5900", 5900, std::nullopt},
        {"[::1]x", 5900, std::nullopt},
        {"[::1", 5900, std::nullopt},
        // Schemes are the caller's: what is left of one is refused here.
        {"vnc://host", 5900, std::nullopt},
        {"RDP://server", 5900, std::nullopt},
        {"rdp://server", 5900, std::nullopt},
        // White space: trimmed at the ends, refused inside.
        {"  host  ", 5900, "host:5900"},
        {"\t10.0.0.5:5901\n", 5900, "10.0.0.5:5901"},
        {"\u3000host\u00a0", 5900, "host:5900"},
        {"my host", 5900, std::nullopt},
        {"host\u2003name", 5900, std::nullopt},
        {"[::1 ]:5900", 5900, std::nullopt},
        {"", 5900, std::nullopt},
        {"   ", 5900, std::nullopt},
        // Characters a host name does not have.
        {"my*host", 5900, std::nullopt},
        {"café", 5900, std::nullopt},
        {"host/path", 5900, std::nullopt},
        {"a;rm -rf", 5900, std::nullopt},
        {"host\0x"s, 5900, std::nullopt},
        {"fe80::1/64", 5900, std::nullopt},
        {"g::1", 5900, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpoint_from_query(c.text, c.default_port), c.endpoint) << "'" << c.text << "'";
    }
}

// A port that cannot be used never costs the host: "host:70000" still gives "host" with 5900. The
// rules are looser than those of parse_port, since 0 and a leading plus are taken here and refused
// there.
TEST(SplitEndpoint, HostAndPortWithTheVncDefault) {
    const struct {
        std::string text;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {"host:5901", "host", 5901},
        {"host:+5901", "host", 5901},
        {"host:0", "host", 0},
        {"host:1", "host", 1},
        {"host:65535", "host", 65535},
        {"host:65536", "host", 5900},
        {"host:70000", "host", 5900},
        {"host:", "host", 5900},
        {"host:+", "host", 5900},
        {"host:-1", "host", 5900},
        {"host:59o1", "host", 5900},
        {"host", "host", 5900},
        {"[::1]:5901", "::1", 5901},
        {"[::1]", "::1", 5900},
        {"[::1]:", "::1", 5900},
        {"[fe80::1%en0]:3389", "fe80::1%en0", 3389},
        {"[]:5901", "", 5901},
        {"[::1]junk", "::1", 5900},
        // Without brackets the last colon splits.
        {"fe80::1", "fe80:", 1},
        {"[::1", "[:", 1},
        {"", "", 5900},
    };
    for (const auto& c : cases) {
        const auto [host, port] = split_endpoint(c.text);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Length counts as well as value. "00022" has five digits and gives 22, but "000022" is refused
// although it stands for the same number.
TEST(ParsePort, DigitsFromOneTo65535) {
    EXPECT_EQ(parse_port("1"), 1);
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_EQ(parse_port("00022"), 22);
    for (const char* bad : {"0", "00000", "65536", "000022", "+22", "-1", "", "2 2", "x"}) {
        EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
    }
}

TEST(SameHost, CaseTrailingDotsAndBlanks) {
    EXPECT_TRUE(same_host("Mac.local.", "mac.LOCAL"));
    EXPECT_TRUE(same_host(" 10.0.0.5 ", "10.0.0.5"));
    EXPECT_TRUE(same_host("host..", "host"));
    // Two empty hosts do not match, and "..." is empty once its trailing dots are gone, so entries
    // without a host are not taken for one another.
    EXPECT_FALSE(same_host("", ""));
    EXPECT_FALSE(same_host("...", "..."));
    EXPECT_FALSE(same_host("10.0.0.5", "10.0.0.50"));
    // Only ASCII letters fold; other bytes must match.
    EXPECT_TRUE(same_host("CAFÉ", "cafÉ."));
    // In UTF-8 these letters differ in their second byte, 0x89 against 0xA9, and ASCII folding
    // leaves both as they are.
    EXPECT_FALSE(same_host("É", "é"));
}

TEST(EndpointOf, BracketsAnUnbracketedIpv6Host) {
    EXPECT_EQ(endpoint_of("host", 5900), "host:5900");
    // The colons in the host call for brackets, or the port could not be told from the address. A
    // host that already has them is not wrapped twice.
    EXPECT_EQ(endpoint_of("fe80::1%4", 3389), "[fe80::1%4]:3389");
    EXPECT_EQ(endpoint_of("[::1]", 5900), "[::1]:5900");
    EXPECT_EQ(endpoint_of("", 1), ":1");
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    // Only the ends are cut; the blank between the letters stays.
    EXPECT_EQ(trimmed("\u2028\u00a0 a b \u0085\u3000"), "a b");
    EXPECT_EQ(trimmed("\t\n"), "");
    // Ill-formed bytes are not white space and stay.
    EXPECT_EQ(trimmed(" \xff "), "\xff");
}

}  // namespace
}  // namespace vellicast::hosts
