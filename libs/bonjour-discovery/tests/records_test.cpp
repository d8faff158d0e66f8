// Sanitising of network text, host names and the endpoint of a record.

#include <gtest/gtest.h>

#include <string>

#include "bonjour_discovery/records.hpp"

namespace bonjour_discovery {
namespace {

ScopedIpAddress addr(const char* text, std::optional<std::uint32_t> scope = std::nullopt) {
    return {scope, *IpAddress::parse(text)};
}

TEST(SanitizeText, DropsControlsCutsThenTrims) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const std::string c1 = "\xC2\x85";  // U+0085 NEL, a C1 control
    const Case cases[] = {
        {"Studio", 128, "Studio"},
        {"  Studio \t", 128, "Studio"},  // tab is a control: dropped, then the blanks trimmed
        {"Stu\x01\x1F\x7F" + c1 + "dio", 128, "Studio"},
        {std::string("a\0b", 3), 128, "ab"},
        // The cut counts characters, not bytes, and controls do not count.
        {"\x01\x02\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        // The cut comes first: trailing blanks at the cut are trimmed away.
        {"abc   def", 5, "abc"},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        {"\xC2\xA0Mac\xE3\x80\x80", 128, "Mac"},
        {" \x01 \x02 ", 128, ""},
        // Ill-formed UTF-8 becomes U+FFFD, so the result is always valid.
        {"a\xFF"
         "b",
         128,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", 128, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 128, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.in, c.limit), c.out) << c.in;
}

TEST(SanitizeText, ALongNameIsCutBeforeTrimming) {
    const std::string name = std::string(120, 'n') + std::string(10, ' ') + std::string(70, 'x');
    const std::string out = sanitize_text(name, 128);
    EXPECT_EQ(out, std::string(120, 'n'));
}

TEST(DnsHostName, AcceptsOnlyLettersDigitsHyphensAndDotsBetweenLabels) {
    const std::pair<std::string, bool> cases[] = {
        {"studio.local", true},
        {"studio.local.", true},
        {"Studio-2.example.com", true},
        {"a", true},
        {"1.2.3.4", true},  // all digits is still a name; the connect text stays well formed
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"studio..local", false},
        {".studio", false},
        {"studio.local..", false},
        {"a:1", false},
        {"[", false},
        {"fe80::1%4", false},
        {"host%eth0", false},
        {"host name", false},
        {"-studio", false},
        {"studio-.local", false},
        {"stu_dio", false},
        {"caf\xC3\xA9", false},
        {std::string(63, 'a') + ".local", true},
        {std::string(64, 'a') + ".local", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_dns_host_name(name), ok) << name;

    std::string long_name;
    while (long_name.size() < 253) long_name += "abcdefg.";
    long_name.resize(253);
    if (long_name.back() == '.') long_name.back() = 'x';
    EXPECT_TRUE(is_dns_host_name(long_name));
    EXPECT_TRUE(is_dns_host_name(long_name + "."));
    EXPECT_FALSE(is_dns_host_name(long_name + "x"));
}

TEST(Endpoint, MulticastDnsNameFirstElseTheBestAddress) {
    struct Case {
        const char* what;
        std::string host_name;
        std::vector<ScopedIpAddress> addresses;
        std::string endpoint;
    };
    const Case cases[] = {
        {"host name, final dots removed",
         "studio.local.",
         {addr("192.0.2.7")},
         "studio.local:5900"},
        {"plain host name", "studio.local", {}, "studio.local:5900"},
        {"no name, no address", "", {}, ""},
        {"IPv4", "", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"unscoped link-local only", "", {addr("fe80::1")}, "[fe80::1]:5900"},
        {"IPv4 preferred over unscoped link-local",
         "",
         {addr("fe80::1"), addr("192.0.2.7")},
         "192.0.2.7:5900"},
        {"scoped link-local", "", {addr("fe80::1", 4)}, "[fe80::1%4]:5900"},
        {"global IPv6", "", {addr("fe80::1"), addr("2001:db8::5")}, "[2001:db8::5]:5900"},
        // Host names that would change what the connect text means are not
        // used: the address is.
        {"port in the name", "a:1", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"bracket", "[", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"zone sign", "host%4", {addr("fe80::1", 4)}, "[fe80::1%4]:5900"},
        {"only dots", "...", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"IPv6 literal as name", "2001:db8::1", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"bad name and no address", "a:1", {}, ""},
        {"multicast DNS name in capitals", "Studio.LOCAL.", {}, "Studio.LOCAL:5900"},
        // Any host on the link can announce any name: one that the system's
        // resolver answers (another domain, a single label) would hand the
        // announcer a name that belongs to someone else.
        {"name in another domain", "nas.example.com", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"name ending in local inside a label",
         "nas.nonlocal",
         {addr("192.0.2.7")},
         "192.0.2.7:5900"},
        {"single label", "nas", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"the domain alone", "local.", {addr("192.0.2.7")}, "192.0.2.7:5900"},
        {"name in another domain and no address", "nas.example.com", {}, ""},
    };
    for (const auto& c : cases) {
        DiscoveredHost host;
        host.host_name = c.host_name;
        host.addresses = c.addresses;
        host.port = 5900;
        EXPECT_EQ(host.endpoint(), c.endpoint) << c.what;
    }
}

TEST(Addresses, TextAndOrder) {
    EXPECT_EQ(addr("fe80::1", 4).host_for_endpoint(), "fe80::1%4");
    EXPECT_EQ(addr("fe80:0:0::1").host_for_endpoint(), "fe80::1");
    EXPECT_EQ(addr("198.51.100.3").host_for_endpoint(), "198.51.100.3");
    EXPECT_TRUE(IpAddress::parse("fe80::1")->is_v6_link_local());
    EXPECT_TRUE(IpAddress::parse("febf::1")->is_v6_link_local());
    EXPECT_FALSE(IpAddress::parse("fec0::1")->is_v6_link_local());
    EXPECT_FALSE(IpAddress::parse("fe80::1%4"));
    EXPECT_FALSE(IpAddress::parse("999.1.1.1"));
    EXPECT_LT(*IpAddress::parse("255.255.255.255"), *IpAddress::parse("::"));
    EXPECT_LT(*IpAddress::parse("10.0.0.2"), *IpAddress::parse("10.0.0.10"));
}

}  // namespace
}  // namespace bonjour_discovery
