/*
 * Checks how a bookmark document is parsed into a ConnectionProfile and written back. Most inputs
 * come from one small valid document with extra members appended, so each case shows the effect of
 * a single change. Error cases pin both the kind and the exact text. Golden files pin the written
 * form byte for byte, and the upgrade from schema 1 is checked on both the reading and the writing
 * side.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "connection_store/document.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

using testing::bytes_of;
using testing::read_file;
using DK = DocumentError::Kind;

const char* kId = "018f3264-8fbb-7abc-9def-0123456789ab";

std::filesystem::path golden(const std::string& name) {
    // The environment variable wins over the folder compiled in, so the tests can run against
    // golden files kept elsewhere.
    const char* dir = std::getenv("CONNECTION_STORE_GOLDEN");
    return std::filesystem::path(dir ? dir : CONNECTION_STORE_GOLDEN_DIR) / name;
}

// The seven required keys plus `extra` members (a text starting with ",").
std::string doc(const std::string& extra = "", const std::string& schema = "2") {
    // The extra members come last, and the last value of a repeated key counts, so an extra
    // \"port\" replaces the 5900 above it. The schema text goes in unquoted, which lets a case
    // pass a string, null or 2.0.
    return std::string(R"({"schema_version":)") + schema + R"(,"id":")" + kId +
           R"(","name":"Office","host":"office.example","port":5900,)" +
           R"("created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00Z")" + extra +
           "}";
}

// Passing no notes vector is allowed; only the test of foreign credential references needs one.
runtime::Result<ConnectionProfile, DocumentError> parse(const std::string& s,
                                                        std::vector<std::string>* notes = nullptr) {
    return parse_bookmark(bytes_of(s), notes);
}

// The text is compared in full, except when it is just the prefix \"file is not JSON: \". Then
// only the prefix and the presence of a position are checked.
struct ErrorCase {
    std::string input;
    DK kind;
    std::string text;
};

TEST(ParseBookmark, Errors) {
    // The cases follow the order of the checks: JSON syntax, then object, then schema version,
    // then the type of each member, and last the rules on values. Thus port 70000 is Malformed
    // because it does not fit 16 bits, while port 0 fits and is Invalid. Schema 5000000000 exceeds
    // 32 bits and is reported as the largest 32-bit value, 4294967295.
    const ErrorCase cases[] = {
        {"", DK::NotJson, "file is not JSON: EOF while parsing a value at line 1 column 0"},
        {"  \n ", DK::NotJson, "file is not JSON: EOF while parsing a value at line 2 column 1"},
        {"[]", DK::NotAnObject, "file is not a bookmark object"},
        {"\"x\"", DK::NotAnObject, "file is not a bookmark object"},
        {"42", DK::NotAnObject, "file is not a bookmark object"},
        {doc("", "\"2\""), DK::MissingSchemaVersion, "bookmark has no schema version"},
        {doc("", "2.0"), DK::MissingSchemaVersion, "bookmark has no schema version"},
        {doc("", "-1"), DK::MissingSchemaVersion, "bookmark has no schema version"},
        {doc("", "0"), DK::MissingSchemaVersion, "bookmark has no schema version"},
        {doc("", "null"), DK::MissingSchemaVersion, "bookmark has no schema version"},
        {R"({"id":"x"})", DK::MissingSchemaVersion, "bookmark has no schema version"},
        {doc("", "3"), DK::NewerSchema,
         "bookmark was written by a newer version of this application (schema 3)"},
        {doc("", "5000000000"), DK::NewerSchema,
         "bookmark was written by a newer version of this application (schema 4294967295)"},
        {doc(R"(,"vnc":null)"), DK::Malformed,
         "bookmark is malformed: invalid type: null, expected struct VncProfileOptions"},
        {doc(R"(,"view_only":1)"), DK::Malformed,
         "bookmark is malformed: invalid type: integer `1`, expected a boolean"},
        {doc(R"(,"port":70000)"), DK::Malformed,
         "bookmark is malformed: invalid value: integer `70000`, expected u16"},
        {doc(R"(,"port":0)"), DK::Invalid, "port must not be zero"},
        {doc(R"(,"id":"018F3264-8FBB-7ABC-9DEF-0123456789AB")"), DK::Malformed,
         "bookmark is malformed: bookmark id must be a canonical lowercase UUID"},
        {doc(R"(,"rdp":{"color_depth":8})"), DK::Malformed,
         "bookmark is malformed: 8 is not a colour depth of 32, 24, 16 or 15 bits"},
        {R"({"schema_version":2,"id":"018f3264-8fbb-7abc-9def-0123456789ab","host":"h","port":1,)"
         R"("created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00Z"})",
         DK::Malformed, "bookmark is malformed: missing field `name`"},
        {R"({"schema_version":2,"clipboard":"yes"})", DK::Malformed,
         "bookmark is malformed: invalid type: string \"yes\", expected a boolean"},
        {R"({"schema_version":2})", DK::Malformed, "bookmark is malformed: missing field `id`"},
        {doc(R"(,"rdp":{"program":{"directory":"x"}})"), DK::Malformed,
         "bookmark is malformed: missing field `command`"},
        {doc(R"(,"rdp":{"resolution":{"fixed":{"width":800}}})"), DK::Malformed,
         "bookmark is malformed: missing field `height`"},
        {doc(R"(,"rdp":{"scale":"percent"})"), DK::Malformed,
         "bookmark is malformed: invalid type: unit variant, expected newtype variant"},
        {doc(R"(,"rdp":{"scale":{"percent":150,"auto":null}})"), DK::Malformed,
         "bookmark is malformed: invalid value: map, expected map with a single key"},
        {doc(R"(,"protocol":"ssh")"), DK::Malformed,
         "bookmark is malformed: unknown variant `ssh`, expected `vnc` or `rdp`"},
        {doc(R"(,"protocol":1)"), DK::Malformed,
         "bookmark is malformed: invalid type: integer `1`, expected variant identifier"},
        {doc(R"(,"credential_ref":"a\nb")"), DK::Malformed,
         "bookmark is malformed: credential reference is not printable ASCII"},
        {doc(R"(,"credential_ref":7)"), DK::Malformed,
         "bookmark is malformed: invalid type: integer `7`, expected a string"},
        {doc(R"(,"viewer":["fit",true,1])"), DK::Malformed,
         "bookmark is malformed: invalid length 3, expected fewer elements in array"},
        {doc(R"(,"rdp":{"program":[]})"), DK::Malformed,
         "bookmark is malformed: invalid length 0, expected struct RdpProgram with 2 elements"},
        {doc(R"(,"created_at":"yesterday")"), DK::Malformed,
         "bookmark is malformed: input contains invalid characters"},
        {doc(R"(,"updated_at":"2024-05-01T09:29:59Z")"), DK::Invalid,
         "bookmark was updated before it was created"},
        // Keys are read in ascending byte order: "clipboard" fails before "view_only".
        {doc(R"(,"view_only":2,"clipboard":3)"), DK::Malformed,
         "bookmark is malformed: invalid type: integer `3`, expected a boolean"},
        {"{\"a\":1,}", DK::NotJson, "file is not JSON: "},
        {"{} x", DK::NotJson, "file is not JSON: "},
        {"{/* c */}", DK::NotJson, "file is not JSON: "},
        {"\xef\xbb\xbf" + doc(), DK::NotJson,
         "file is not JSON: expected value at line 1 column 1"},
        {std::string(200, '[') + std::string(200, ']'), DK::NotJson,
         "file is not JSON: recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input;
        if (c.kind == DK::NotJson && c.text == "file is not JSON: ") {
            EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
            EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos)
                << r.error().to_string();
        } else {
            EXPECT_EQ(r.error().to_string(), c.text) << c.input;
        }
    }
}

TEST(ParseBookmark, SyntaxErrorPositions) {
    auto r = parse("{\n  \"a\": tru\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid literal at line 2 column 11");
    // Bytes of the input are not echoed into the message.
    r = parse("{\"a\": \"\xff\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find('\xff'), std::string::npos);
}

TEST(ParseBookmark, DefaultsAndAccepted) {
    auto r = parse(doc());
    ASSERT_TRUE(r) << r.error().to_string();
    // The document holds only required keys, so equality with a freshly created profile shows that
    // the parser's defaults and those of create agree. Changing one without the other breaks this.
    auto expected =
        ConnectionProfile::create("Office", "office.example", 5900,
                                  *parse_rfc3339("2024-05-01T09:30:00Z"), *ProfileId::parse(kId));
    EXPECT_EQ(*r, expected);

    // Unknown keys anywhere, empty nested objects, nulls where allowed, a
    // repeated key's last value, the array form of a nested record.
    r = parse(
        doc(R"(,"x":1,"viewer":{},"vnc":{"apple":{"z":0}},"username":null,)"
            R"("rdp":{"program":null,"resolution":{"fixed":{"width":800,"height":600,"d":1}},)"
            R"("scale":{"percent":150}},"last_connected_at":null,"name":"A","name":"B",)"
            R"("protocol":"rdp","experience":5)"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->name, "B");
    EXPECT_EQ(r->protocol, Protocol::Rdp);
    // An empty object means all defaults, the same as leaving the key out.
    EXPECT_EQ(r->viewer, ViewerOptions{});
    EXPECT_FALSE(r->rdp.program);
    EXPECT_EQ(r->rdp.resolution, RdpResolution::fixed(800, 600));
    EXPECT_EQ(r->rdp.scale, RdpScale::percent_of(150));

    r = parse(
        doc(R"(,"viewer":["actual"],"rdp":{"program":{"command":"c"},"experience":[false]})"));
    ASSERT_TRUE(r) << r.error().to_string();
    // In array form, values are matched by position and missing ones at the end take their
    // defaults: [\"actual\"] sets the scale mode and leaves linear_filtering true.
    EXPECT_EQ(r->viewer.scale_mode, ScaleMode::Actual);
    EXPECT_TRUE(r->viewer.linear_filtering);
    // A program needs its command, but a missing directory becomes an empty string.
    EXPECT_EQ(r->rdp.program, (RdpProgram{"c", ""}));
    // The single false lands on the first experience setting only; the others keep their defaults.
    EXPECT_FALSE(r->rdp.experience.wallpaper);
    EXPECT_TRUE(r->rdp.experience.font_smoothing);
}

TEST(ParseBookmark, UpgradesVersionOne) {
    // The document has no protocol key, and the upgrade supplies vnc. The profile then reports
    // schema 2, so nothing later has to deal with the older form.
    auto r = parse(doc("", "1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->schema_version, 2u);
    EXPECT_EQ(r->protocol, Protocol::Vnc);
    r = parse(doc(R"(,"protocol":"rdp")", "1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocol, Protocol::Rdp);
    // A present protocol stays whatever it is, and is read as usual.
    r = parse(doc(R"(,"protocol":"x")", "1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DK::Malformed);
}

TEST(ParseBookmark, ForeignCredentialReferenceIsIgnored) {
    std::vector<std::string> notes;
    // The reference ends in the document's own id, which is the only one a bookmark may carry.
    auto own =
        parse(doc(std::string(R"(,"credential_ref":"vellicast/bookmark/)") + kId + "\""), &notes);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->credential_ref);
    EXPECT_TRUE(notes.empty());

    auto other =
        parse(doc(R"(,"credential_ref":"vellicast/bookmark/018f3264-8fbb-7abc-9def-000000000000")"),
              &notes);
    // A reference to another id does not fail the parse; it is dropped and leaves a note, so the
    // rest of the bookmark stays usable.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->credential_ref);
    // The vector is shared by both parses and was still empty after the first, so this note
    // belongs to the second.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("does not belong"), std::string::npos);
}

TEST(WriteBookmark, GoldenDocumentsRewriteByteIdentically) {
    for (const char* name : {"full.json", "defaults.json"}) {
        const std::string original = read_file(golden(name));
        // Checked before parsing, so that an empty golden file is named here and not reported as a
        // JSON error.
        ASSERT_FALSE(original.empty()) << name;
        auto p = parse(original);
        ASSERT_TRUE(p) << name << ": " << p.error().to_string();
        auto written = write_bookmark(*p);
        ASSERT_TRUE(written);
        // Comparing bytes pins the key order, indentation and final newline, none of which a
        // comparison of parsed profiles would notice.
        EXPECT_EQ(*written, original) << name;
        auto again = parse(*written);
        ASSERT_TRUE(again);
        // Guards against a value that is lost on reading and equally absent from the output.
        EXPECT_EQ(*again, *p);
    }
}

// The consent to standard RDP security is a key of its own, written after
// the certificate's only when given; readers that do not know it skip it.
TEST(WriteBookmark, StandardSecurityConsentIsWrittenOnlyWhenGiven) {
    auto p = parse(doc(R"(,"protocol":"rdp","standard_security_accepted":true)"));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_TRUE(p->standard_security_accepted);
    // Set so that the fingerprint key appears in the output; without it the search below finds
    // nothing and the order check fails.
    p->certificate_fingerprint = std::string(64, 'a');
    const std::string w = *write_bookmark(*p);
    // The search text includes the line breaks and indentation, so it matches only a top-level
    // member on a line of its own.
    const auto consent = w.find("\n  \"standard_security_accepted\": true,\n");
    ASSERT_NE(consent, std::string::npos) << w;
    EXPECT_LT(w.find("certificate_fingerprint"), consent);
    EXPECT_LT(consent, w.find("\"view_only\""));
    auto again = parse(w);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);

    auto no = parse(doc(R"(,"standard_security_accepted":false)"));
    ASSERT_TRUE(no);
    EXPECT_FALSE(no->standard_security_accepted);
    // The key may be absent or a boolean. Neither null nor 1 counts as an answer, so consent
    // cannot arise from a loosely typed value.
    EXPECT_FALSE(parse(doc(R"(,"standard_security_accepted":null)")));
    EXPECT_FALSE(parse(doc(R"(,"standard_security_accepted":1)")));
}

TEST(WriteBookmark, UpgradedDocumentIsWrittenAsVersionTwo) {
    auto p = parse(read_file(golden("v1.json")));
    ASSERT_TRUE(p) << p.error().to_string();
    auto written = write_bookmark(*p);
    ASSERT_TRUE(written);
    // v1.json and defaults.json are a pair: the upgraded form of the first must equal the second,
    // so a change to one usually needs a change to the other.
    EXPECT_EQ(*written, read_file(golden("defaults.json")));
}

TEST(WriteBookmark, AbsentValues) {
    auto p = *parse(doc());
    const std::string w = *write_bookmark(p);
    // This key is written as null when there is no value, and it is the last member, hence the
    // closing brace right after it. The optional keys checked below are left out entirely.
    EXPECT_NE(w.find("\"last_connected_at\": null\n}"), std::string::npos);
    EXPECT_EQ(w.find("username"), std::string::npos);
    EXPECT_EQ(w.find("standard_security_accepted"), std::string::npos);
    EXPECT_EQ(w.find("program"), std::string::npos);
    EXPECT_EQ(w.back(), '\n');
    // Together with the line above, this demands exactly one newline at the end.
    EXPECT_NE(w[w.size() - 2], '\n');
}

TEST(WriteBookmark, FailsOnUnwritableValues) {
    auto p = *parse(doc());
    // One second past the last moment of year 9999, which the date-time writer refuses; that
    // failure must reach the caller of write_bookmark.
    p.last_connected_at = DateTime::from_unix(253402300800);  // year 10000
    EXPECT_FALSE(write_bookmark(p));
    // Starts again from a good profile, so that the second failure can only come from the name.
    p = *parse(doc());
    // The byte 0xff never occurs in valid UTF-8, so the name cannot be written as JSON text. The
    // write must fail and not replace the byte.
    p.name = "bad \xff byte";
    EXPECT_FALSE(write_bookmark(p));
}

}  // namespace
}  // namespace connection_store
