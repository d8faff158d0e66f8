/*
 * Pins down the rules a saved connection has to meet and the text forms of its identifiers. The
 * validation table takes a valid profile, applies one change and compares the kind of error;
 * entries that break several rules at once also fix which rule is reported first. Other tests
 * cover the defaults of a new profile, the host and port text, and the layout, ordering and strict
 * parsing of profile ids and credential references. Times and the random seed are mostly fixed, so
 * the expected texts can be written out in full.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "connection_store/profile.hpp"

namespace connection_store {
namespace {

using K = ProfileError::Kind;

// The baseline for the table: with no change it passes validation, so an error in a case comes
// from that case's change. Both of its times are 09:30:00Z, which the cases about update time
// count from.
ConnectionProfile valid() {
    return ConnectionProfile::create("Office", "office.example", 5900,
                                     *parse_rfc3339("2024-05-01T09:30:00Z"));
}

struct Case {
    const char* what;
    // Applied to a fresh valid profile before validate() runs.
    std::function<void(ConnectionProfile&)> change;
    std::optional<K> error;  // none: passes
};

TEST(Validate, RulesInOrder) {
    // Exactly at the limit for a name; the next case adds one byte. It must outlive the table, as
    // two of the lambdas hold it by reference.
    const std::string s128(128, 'n');
    const Case cases[] = {
        {"defaults", [](auto&) {}, std::nullopt},
        {"schema 0", [](auto& p) { p.schema_version = 0; }, K::MissingSchemaVersion},
        {"schema 1", [](auto& p) { p.schema_version = 1; }, std::nullopt},
        {"schema 3", [](auto& p) { p.schema_version = 3; }, K::NewerSchema},
        {"name 128 bytes", [&](auto& p) { p.name = s128; }, std::nullopt},
        {"name 129 bytes", [&](auto& p) { p.name = s128 + "n"; }, K::InvalidName},
        {"43 three-byte chars",
         [](auto& p) {
             // The limit counts bytes, not characters: 43 euro signs of three bytes each make 129,
             // one over 128.
             p.name.clear();
             for (int i = 0; i < 43; ++i) p.name += "\u20ac";
         },
         K::InvalidName},
        {"blank name", [](auto& p) { p.name = " \u3000\u00a0"; }, K::InvalidName},
        {"empty name", [](auto& p) { p.name = ""; }, K::InvalidName},
        {"blank at ends", [](auto& p) { p.name = " Office "; }, std::nullopt},
        {"tab in name", [](auto& p) { p.name = "Off\tice"; }, K::InvalidName},
        {"C1 control in name", [](auto& p) { p.name = "Off\u0085ice"; }, K::InvalidName},
        {"DEL in name", [](auto& p) { p.name = "Off\x7fice"; }, K::InvalidName},
        {"bad name before bad host and port",
         [](auto& p) {
             // Name, host and port are all wrong here, and only the name is reported, so the name
             // has to be checked before the other two.
             p.name = "";
             p.host = "";
             p.port = 0;
         },
         K::InvalidName},
        {"host 255", [](auto& p) { p.host = std::string(255, 'h'); }, std::nullopt},
        {"host 256", [](auto& p) { p.host = std::string(256, 'h'); }, K::InvalidHost},
        {"empty host", [](auto& p) { p.host = ""; }, K::InvalidHost},
        {"host with blank", [](auto& p) { p.host = "a b"; }, K::InvalidHost},
        {"host with no-break space", [](auto& p) { p.host = "a\u00a0b"; }, K::InvalidHost},
        {"host with U+2028", [](auto& p) { p.host = "a\u2028b"; }, K::InvalidHost},
        {"host with slash", [](auto& p) { p.host = "a/b"; }, K::InvalidHost},
        {"IPv6 host", [](auto& p) { p.host = "fe80::1"; }, std::nullopt},
        {"port 0", [](auto& p) { p.port = 0; }, K::ZeroPort},
        {"empty user", [](auto& p) { p.username = ""; }, std::nullopt},
        {"user 129", [](auto& p) { p.username = std::string(129, 'u'); }, K::InvalidUsername},
        {"user with LF", [](auto& p) { p.username = "a\nb"; }, K::InvalidUsername},
        {"fingerprint upper", [](auto& p) { p.certificate_fingerprint = std::string(64, 'A'); },
         std::nullopt},
        {"fingerprint 63", [](auto& p) { p.certificate_fingerprint = std::string(63, 'a'); },
         K::InvalidFingerprint},
        {"fingerprint colon",
         [](auto& p) { p.certificate_fingerprint = std::string(63, 'a') + ":"; },
         K::InvalidFingerprint},
        {"fingerprint g", [](auto& p) { p.certificate_fingerprint = std::string(63, 'a') + "g"; },
         K::InvalidFingerprint},
        {"all seven encodings",
         [](auto& p) {
             // Values 0 to 6, each used once, make the longest list that can pass: an eighth entry
             // has to repeat one of them.
             for (int i = 0; i < 7; ++i) {
                 p.vnc.preferred_encodings.push_back(static_cast<EncodingPreference>(i));
             }
         },
         std::nullopt},
        {"8 encodings",
         [](auto& p) {
             // i % 7 runs from 0 to 6 and comes back to 0 at i = 7, so only the last entry is a
             // repeat. The cases below show the order of the two checks: 16 equal entries are
             // reported as repeated, while 17 break both rules and are reported as too many.
             for (int i = 0; i < 8; ++i) {
                 p.vnc.preferred_encodings.push_back(static_cast<EncodingPreference>(i % 7));
             }
         },
         K::RepeatedEncoding},
        {"16 encodings",
         [](auto& p) { p.vnc.preferred_encodings.assign(16, EncodingPreference::Raw); },
         K::RepeatedEncoding},
        {"17 encodings",
         [](auto& p) { p.vnc.preferred_encodings.assign(17, EncodingPreference::Raw); },
         K::TooManyEncodings},
        {"rdp fixed 200x8192", [](auto& p) { p.rdp.resolution = RdpResolution::fixed(200, 8192); },
         std::nullopt},
        {"rdp fixed 199x1080", [](auto& p) { p.rdp.resolution = RdpResolution::fixed(199, 1080); },
         K::InvalidFixedResolution},
        {"rdp fixed 800x8193", [](auto& p) { p.rdp.resolution = RdpResolution::fixed(800, 8193); },
         K::InvalidFixedResolution},
        {"apple fixed 100x100",
         [](auto& p) { p.vnc.apple.resolution = AppleResolution::fixed(100, 100); }, std::nullopt},
        {"scale 500", [](auto& p) { p.rdp.scale = RdpScale::percent_of(500); }, std::nullopt},
        {"scale 100", [](auto& p) { p.rdp.scale = RdpScale::percent_of(100); }, std::nullopt},
        {"scale 501", [](auto& p) { p.rdp.scale = RdpScale::percent_of(501); }, K::InvalidScale},
        {"scale 99", [](auto& p) { p.rdp.scale = RdpScale::percent_of(99); }, K::InvalidScale},
        {"blank command",
         [](auto& p) {
             // Blanks alone do not count as a command. An empty working folder is no error in
             // itself, as the next case shows.
             p.rdp.program = RdpProgram{"  ", ""};
         },
         K::InvalidProgram},
        {"command, empty folder",
         [](auto& p) {
             p.rdp.program = RdpProgram{"calc.exe", ""};
         },
         std::nullopt},
        {"folder 256",
         [](auto& p) {
             // The command is valid, so the error has to come from the length of the folder.
             p.rdp.program = RdpProgram{"calc", std::string(256, 'd')};
         },
         K::InvalidProgram},
        {"command with CR",
         [](auto& p) {
             p.rdp.program = RdpProgram{"ca\rlc", ""};
         },
         K::InvalidProgram},
        {"updated a second before created",
         [](auto& p) { p.updated_at = *parse_rfc3339("2024-05-01T09:29:59Z"); },
         K::UpdatedBeforeCreated},
        {"later instant at another offset",
         [](auto& p) {
             // Instants are compared, not clock readings: 10:00 at +02:00 is 08:00Z, so an update
             // at 08:30Z is half an hour later although its clock time looks earlier.
             p.created_at = *parse_rfc3339("2024-05-01T10:00:00+02:00");
             p.updated_at = *parse_rfc3339("2024-05-01T08:30:00Z");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that one change cannot leak into the next.
        ConnectionProfile p = valid();
        c.change(p);
        auto r = p.validate();
        if (c.error) {
            // Fatal, because the next line reads the error, which exists only when validation
            // failed.
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what;
        } else {
            // GoogleTest evaluates the streamed text only when the expectation fails, so r.error()
            // is not touched for a profile that passed.
            EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
        }
    }
}

TEST(Validate, Texts) {
    auto p = valid();
    // One above the schema that create() writes. The number in the message is the profile's own,
    // not the newest one supported.
    p.schema_version = 3;
    EXPECT_EQ(p.validate().error().to_string(),
              "bookmark was written by a newer version of this application (schema 3)");
    p = valid();
    p.port = 0;
    EXPECT_EQ(p.validate().error().to_string(), "port must not be zero");
}

TEST(Profile, CreateHasDefaultsAndWholeSeconds) {
    // The fraction and the offset are both deliberate inputs: creation drops the .750 but keeps
    // +02:00 and does not convert to UTC.
    auto now = *parse_rfc3339("2024-05-01T09:30:00.750+02:00");
    auto p = ConnectionProfile::create("n", "h", 5900, now);
    EXPECT_EQ(p.schema_version, 2u);
    EXPECT_EQ(p.protocol, Protocol::Vnc);
    EXPECT_FALSE(p.username || p.credential_ref || p.certificate_fingerprint ||
                 p.last_connected_at);
    EXPECT_FALSE(p.view_only);
    EXPECT_TRUE(p.clipboard && p.automatic_reconnect && p.viewer.linear_filtering && p.vnc.shared);
    EXPECT_EQ(p.rdp.experience, RdpExperience{});
    EXPECT_EQ(*format_rfc3339(p.created_at), "2024-05-01T09:30:00+02:00");
    // Equal times are valid, since a profile is refused only when its update lies before its
    // creation.
    EXPECT_TRUE(p.updated_at.identical(p.created_at));
}

TEST(Profile, Endpoint) {
    auto p = valid();
    // An IPv6 address has colons of its own, so it is put in brackets to set the port apart. A
    // host already in brackets must not get a second pair, and a plain name gets none.
    p.host = "fe80::1";
    EXPECT_EQ(p.endpoint(), "[fe80::1]:5900");
    p.host = "[fe80::1]";
    EXPECT_EQ(p.endpoint(), "[fe80::1]:5900");
    p.host = "mac.local";
    p.port = 80;
    EXPECT_EQ(p.endpoint(), "mac.local:80");
}

TEST(ProfileIdTest, GeneratedIdsAreVersion7AndSortByTime) {
    // A fixed seed makes the generated ids the same on every run.
    runtime::SeededRandom random(7);
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714555800123));
    std::set<std::string> seen;
    std::string previous;
    for (int i = 0; i < 50; ++i) {
        // The times are a second apart, so the leading timestamp grows at each step. Written as
        // hex digits of fixed width, it makes text order follow time order whatever the random
        // part holds.
        auto id = ProfileId::generate(random, t0 + std::chrono::seconds(i));
        const std::string& t = id.text();
        ASSERT_TRUE(ProfileId::parse(t)) << t;
        // Position 14 follows 8 digits, a dash, 4 digits and a dash, and holds the version digit.
        EXPECT_EQ(t[14], '7');
        // Position 19 opens the fourth group. Its top two bits are the variant, binary 10, which
        // leaves 8, 9, a or b as the digit.
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
        // previous starts out empty, which sorts before any id, so the first round passes too.
        EXPECT_LT(previous, t);
        previous = t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    // The first 48 bits are the milliseconds since the epoch.
    auto id = ProfileId::generate(random, t0);
    // Thirteen characters are 12 hex digits and one dash, which is the 48 bits of the timestamp.
    EXPECT_EQ(id.text().substr(0, 13), "018f337d-4a3b");  // 1714555800123 ms
    // Before the epoch counts as 0.
    auto early =
        ProfileId::generate(random, std::chrono::system_clock::time_point(-std::chrono::hours(1)));
    // Without the clamp, an hour before the epoch is -3600000 ms, which in 48 bits would begin
    // ffffffc9 and sort such an id after the later ones.
    EXPECT_EQ(early.text().substr(0, 13), "00000000-0000");
    // The form without arguments takes neither seed nor time, so only the version digit can be
    // predicted.
    EXPECT_EQ(ProfileId::generate().text()[14], '7');
}

TEST(ProfileIdTest, ParseAcceptsOnlyCanonicalLowerCase) {
    const std::string good = "018f3264-8fbb-7abc-9def-0123456789ab";
    EXPECT_TRUE(ProfileId::parse(good));
    EXPECT_TRUE(ProfileId::parse("00000000-0000-0000-0000-000000000000"));  // any version
    // Nothing is normalised: upper case, braces and missing dashes are refused even though the
    // digits are right. The rest are one character short, one too long, a letter that is not hex,
    // a wrong separator and an empty text.
    const std::string bad[] = {"018F3264-8FBB-7ABC-9DEF-0123456789AB",
                               "{" + good + "}",
                               "018f32648fbb7abc9def0123456789ab",
                               good.substr(1),
                               good + "0",
                               "018f3264-8fbb-7abc-9def-0123456789ag",
                               "018f3264+8fbb-7abc-9def-0123456789ab",
                               ""};
    for (const auto& b : bad) EXPECT_FALSE(ProfileId::parse(b)) << b;
}

TEST(CredentialRefTest, PrintableAscii) {
    // A blank counts as printable, so 255 of them pass, unlike a profile name, where blanks alone
    // are refused. One more byte is over the limit.
    EXPECT_TRUE(CredentialRef::parse(std::string(255, ' ')));
    EXPECT_FALSE(CredentialRef::parse(std::string(256, 'a')));
    EXPECT_FALSE(CredentialRef::parse(""));
    EXPECT_FALSE(CredentialRef::parse("a\nb"));
    // The last two bytes are the UTF-8 form of an accented e and lie above the ASCII range; 0x7f
    // below is inside ASCII but is a control character.
    EXPECT_FALSE(CredentialRef::parse("caf\xc3\xa9"));
    EXPECT_FALSE(CredentialRef::parse("a\x7f"));
    auto id = *ProfileId::parse("018f3264-8fbb-7abc-9def-0123456789ab");
    // The prefix has 19 characters and an id 36, so a bookmark's reference is 55 long, well within
    // the 255 allowed.
    EXPECT_EQ(CredentialRef::for_bookmark(id).text(),
              "vellicast/bookmark/018f3264-8fbb-7abc-9def-0123456789ab");
}

}  // namespace
}  // namespace connection_store
