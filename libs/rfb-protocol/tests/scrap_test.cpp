/*
 * Checks a container of typed data items, called flavours here, in both directions, along with the
 * zlib helpers and the client messages that carry it. The byte helpers at the top write the format
 * by hand, so the writer is compared with bytes it did not produce and the reader also gets input
 * the writer would not make. Most tests run a scrap through apple_scrap or the hand helpers, then
 * parse_apple_scrap, then the scrap_* lookups. The message tests inflate the payload again and
 * compare it with the scrap they passed in.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "rfb_protocol/scrap.hpp"

namespace {

using namespace rfb_protocol;
using namespace rfb_protocol::scrap;

// Copies the bytes unchanged and adds no terminator, so a length taken from the result counts the
// text alone.
Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Appends the most significant byte first: 0x01020304 becomes 1, 2, 3, 4. The shift has to be
// signed, because the loop ends when it reaches -8.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// An empty string is just four zero bytes, which is also how the format writes an absent one.
void put_str(Bytes& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
// One hand-written flavour: name, 4 ignored bytes, no tags, data.
void put_flavor(Bytes& out, std::string_view name, std::string_view data) {
    put_str(out, name);
    put32(out, 0xDEADBEEF);
    put32(out, 0);
    put_str(out, data);
}

// The result of inflate() is not checked because a sync-flushed stream has no final block and does
// not reach Z_STREAM_END. Output is capped at the 1 MiB buffer; anything longer would be cut, so
// test data must stay below that.
Bytes inflate_all(const Bytes& z) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    Bytes out(1 << 20);
    zs.next_in = const_cast<Bytef*>(z.data());
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

// Makes a complete stream with final block and checksum, the counterpart to what deflate_zlib
// produces. compress2 takes n as the capacity and hands it back as the length used, hence the
// resize.
Bytes deflate_finished(const Bytes& raw) {
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

// No bytes at all parse to an empty list, just as a zero count does, and are not reported as a
// cut-off scrap.
TEST(Scrap, EmptyScrapAndEmptyInput) {
    const Bytes empty = apple_scrap({});
    EXPECT_EQ(empty, (Bytes{0, 0, 0, 0}));
    auto parsed = parse_apple_scrap(empty);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
    auto none = parse_apple_scrap({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Fixes the field order: flavour count, type name, a zero word, tag count, key and value pairs,
// data. The caller gives only the type and the data; the writer derives the two tags from the type
// name.
TEST(Scrap, ByteExactTextFlavor) {
    const Bytes text = to_bytes("hi");
    const ScrapBuildFlavor f{"public.utf8-plain-text", text};
    Bytes expected;
    put32(expected, 1);
    put_str(expected, "public.utf8-plain-text");
    put32(expected, 0);
    put32(expected, 2);
    put_str(expected, "com.apple.ostype");
    put_str(expected, "utf8");
    put_str(expected, "com.apple.nspboard-type");
    put_str(expected, "NSStringPboardType");
    put_str(expected, "hi");
    EXPECT_EQ(apple_scrap({&f, 1}), expected);
}

TEST(Scrap, RoundTripKeepsTagsAndData) {
    const Bytes text = to_bytes("h\xC3\xA9llo");
    const Bytes rtf = to_bytes("{\\rtf1}");
    const Bytes png = {0x89, 'P', 'N', 'G'};
    const Bytes url = to_bytes("file://localhost/tmp/a");
    const std::vector<ScrapBuildFlavor> in = {{"public.utf8-plain-text", text},
                                              {"public.rtf", rtf},
                                              {"public.png", png},
                                              {"public.tiff", {}},
                                              {"public.file-url", url},
                                              {"public.html", rtf}};
    auto out = parse_apple_scrap(apple_scrap(in));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), in.size());
    // Matched by index to the flavours above. The zero for public.html shows that a type without
    // tags of its own is still written and read back with its name.
    const std::size_t tag_counts[] = {2, 4, 4, 4, 1, 0};
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ((*out)[i].type_name, std::string(in[i].type_name));
        EXPECT_EQ((*out)[i].tags.size(), tag_counts[i]) << in[i].type_name;
    }
    // The trailing space is part of the four-character value and must survive the trip.
    EXPECT_EQ((*out)[1].tags[0], (ScrapTag{"com.apple.ostype", "RTF "}));
    EXPECT_EQ((*out)[3].tags[2], (ScrapTag{"public.filename-extension", "tif"}));
    EXPECT_EQ((*out)[4].tags[0], (ScrapTag{"com.apple.ostype", "furl"}));
    // Empty data reads back as no data.
    EXPECT_FALSE((*out)[3].data.has_value());
    EXPECT_EQ(scrap_text(*out), "h\xC3\xA9llo");
    EXPECT_EQ(scrap_data(*out, "public.png"), png);
    // A flavour present without data and a type that is not there at all give the same nullopt, so
    // a caller of scrap_data cannot tell them apart.
    EXPECT_EQ(scrap_data(*out, "public.tiff"), std::nullopt);
    EXPECT_EQ(scrap_data(*out, "public.jpeg"), std::nullopt);
    EXPECT_EQ(scrap_file_paths(*out), std::vector<std::string>{"/tmp/a"});
}

// Two groups, with counts 1 and 2, stand back to back. The reader starts another group while bytes
// remain and returns one flat list of three flavours.
TEST(Scrap, ReaderAcceptsSeveralGroupsAndAbsentStrings) {
    Bytes b;
    put32(b, 1);
    put_flavor(b, "public.utf8-plain-text", "");  // no data
    put32(b, 2);
    put32(b, 0);  // absent type name
    put32(b, 0);
    put32(b, 1);
    put32(b, 0);  // absent key
    put_str(b, "v");
    put32(b, 0);
    put_flavor(b, "public.utf8-plain-text", "second");
    auto out = parse_apple_scrap(b);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 3u);
    // Absent strings read back differently by place: a missing type name is nullopt, while a
    // missing tag key is an empty string.
    EXPECT_FALSE((*out)[1].type_name.has_value());
    EXPECT_EQ((*out)[1].tags[0], (ScrapTag{"", "v"}));
    // Only the first text flavour counts, and it has no data.
    EXPECT_EQ(scrap_text(*out), std::nullopt);
}

TEST(Scrap, ReaderLimitsAndErrors) {
    const auto flavors = [](std::uint32_t n) {
        Bytes b;
        put32(b, n);
        for (std::uint32_t i = 0; i < n; ++i) put_flavor(b, "t", "");
        return b;
    };
    // Each group of 40 would pass alone, but together they make 80, so the limit of 64 counts
    // flavours over the whole scrap and not per group.
    Bytes two_groups = flavors(40);
    const Bytes second = flavors(40);
    two_groups.insert(two_groups.end(), second.begin(), second.end());
    EXPECT_EQ(parse_apple_scrap(two_groups).error(), ProtocolError::limit("scrap flavors"));
    EXPECT_TRUE(parse_apple_scrap(flavors(64)));
    EXPECT_EQ(parse_apple_scrap(flavors(65)).error(), ProtocolError::limit("scrap flavors"));

    const auto one_string = [](std::size_t len) {
        Bytes b;
        put32(b, 1);
        put_flavor(b, std::string(len, 'a'), "");
        return b;
    };
    // The string limit is inclusive: 4096 bytes pass and 4097 do not.
    EXPECT_TRUE(parse_apple_scrap(one_string(4096)));
    EXPECT_EQ(parse_apple_scrap(one_string(4097)).error(), ProtocolError::limit("scrap string"));

    Bytes tags;
    put32(tags, 1);
    put_str(tags, "t");
    put32(tags, 0);
    // The input ends right after the count of 17. Getting the limit error and not "malformed"
    // shows that the count is judged before any tag is read.
    put32(tags, 17);
    EXPECT_EQ(parse_apple_scrap(tags).error(), ProtocolError::limit("scrap tags"));

    Bytes bad_utf8;
    put32(bad_utf8, 1);
    // 0xC3 opens a two-byte sequence, and "(" is not a continuation byte.
    put_flavor(bad_utf8, "\xC3(", "");
    EXPECT_EQ(parse_apple_scrap(bad_utf8).error(),
              ProtocolError::of(ProtocolErrorKind::InvalidUtf8));

    // A huge declared count or data length fails on the bytes present.
    Bytes huge_data;
    put32(huge_data, 1);
    put_str(huge_data, "t");
    put32(huge_data, 0);
    put32(huge_data, 0);
    // No data follows this length. Added to a 32-bit offset it would wrap round, so the reader has
    // to compare it with the bytes that are left.
    put32(huge_data, 0xFFFFFFF0);
    EXPECT_EQ(parse_apple_scrap(huge_data).error(), ProtocolError::malformed("scrap"));

    // Every strict prefix of a one-group scrap is cut short.
    const Bytes text = to_bytes("abc");
    const ScrapBuildFlavor f{"public.utf8-plain-text", text};
    const Bytes full = apple_scrap({&f, 1});
    // Starts at 1 because the empty prefix is a valid scrap. The first three prefixes cut the
    // count itself; later ones cut names, tags or data.
    for (std::size_t n = 1; n < full.size(); ++n) {
        auto r = parse_apple_scrap(std::span(full).first(n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), ProtocolError::malformed("scrap")) << n;
    }
}

TEST(Scrap, FileUrls) {
    // Escaping works on UTF-8 bytes, so one accented letter gives two escapes, while slashes stay
    // as separators.
    EXPECT_EQ(file_url_for_path("/Users/a b/\xC3\xBC.txt"),
              "file://localhost/Users/a%20b/%C3%BC.txt");
    // A path that starts with a drive letter has its backslashes turned into slashes, its colon
    // escaped and a slash put after the host.
    EXPECT_EQ(file_url_for_path("C:\\dir\\x"), "file://localhost/C%3A/dir/x");
    EXPECT_EQ(file_url_for_path("\\\\srv\\s"), "file://localhost//srv/s");
    // In a path that starts with a slash, a backslash is an ordinary character and is escaped; ~,
    // -, _ and . stay as they are.
    EXPECT_EQ(file_url_for_path("/a\\b~-_.z"), "file://localhost/a%5Cb~-_.z");

    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file://localhost/Users/a%20b", "/Users/a b"},
        {"file:///tmp/x", "/tmp/x"},
        {"file://host", std::nullopt},
        {"file://localhost/a%2", std::nullopt},
        {"file://localhost/a%zz", std::nullopt},
        {"file://localhost/%c3%bc", "/\xC3\xBC"},
        {"file://localhost/%C3", std::nullopt},  // not UTF-8 once decoded
        {"http://localhost/x", std::nullopt},
    };
    // The refused cases are a URL with a host but no path, an escape cut short, an escape with
    // non-hex digits, bytes that are not UTF-8 after decoding, and another scheme. Lower-case hex
    // digits are accepted.
    for (const auto& c : cases) EXPECT_EQ(path_for_file_url(c.url), c.path) << c.url;
    // Writer and reader agree.
    const std::string odd = "/tmp/\xE2\x82\xAC 100%/#?";
    // The name holds a literal % as well as # and ?. An unescaped % would be taken for the start
    // of an escape on the way back.
    EXPECT_EQ(path_for_file_url(file_url_for_path(odd)), odd);

    const Bytes good = to_bytes("file://localhost/tmp/b%20c");
    const Bytes bad = to_bytes("file://nohost");
    const Bytes latin1 = {'f', 'i', 'l', 'e', ':', '/', '/', '/', 0xFF};
    const std::vector<ScrapBuildFlavor> in = {{"public.file-url", bad},
                                              {"public.file-url", good},
                                              {"public.file-url", latin1},
                                              {"public.utf8-plain-text", good},
                                              {"public.file-url", good}};
    auto parsed = parse_apple_scrap(apple_scrap(in));
    ASSERT_TRUE(parsed);
    // Unusable URLs are skipped without failing the rest, the text flavour is ignored although it
    // holds a valid URL, and duplicates are kept.
    EXPECT_EQ(scrap_file_paths(*parsed), (std::vector<std::string>{"/tmp/b c", "/tmp/b c"}));
}

TEST(Scrap, ZlibHelpers) {
    Bytes raw(5000);
    // The pattern repeats every 251 bytes, so the 5000 bytes compress well and a shifted or lost
    // byte still shows.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 % 251);
    auto z = deflate_zlib(raw);
    ASSERT_TRUE(z);
    // Sync flush, no final block: the stream ends with the empty stored block.
    ASSERT_GE(z->size(), 4u);
    EXPECT_EQ((Bytes(z->end() - 4, z->end())), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(inflate_all(*z), raw);

    auto exact = inflate_zlib_exact(*z, raw.size(), "clipboard zlib");
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, raw);
    // A finished stream is accepted too.
    auto finished = inflate_zlib_exact(deflate_finished(raw), raw.size(), "clipboard zlib");
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, raw);

    const auto err = ProtocolError::malformed("Apple UserInfo zlib");
    // The declared size must match exactly: a stream that yields one byte more or one byte less
    // than announced is refused.
    EXPECT_EQ(inflate_zlib_exact(*z, raw.size() - 1, "Apple UserInfo zlib").error(), err);
    EXPECT_EQ(inflate_zlib_exact(*z, raw.size() + 1, "Apple UserInfo zlib").error(), err);
    Bytes corrupt = *z;
    // The low half of the first zlib byte names the method, 8 for deflate. Flipping all bits turns
    // it into 7, so the header is invalid.
    corrupt[0] ^= 0xFF;
    EXPECT_EQ(inflate_zlib_exact(corrupt, raw.size(), "Apple UserInfo zlib").error(), err);
    EXPECT_EQ(inflate_zlib_exact({}, 10, "Apple UserInfo zlib").error(), err);
    // A huge declared size for a tiny stream fails without reserving it.
    EXPECT_EQ(inflate_zlib_exact(*z, std::size_t{1} << 40, "Apple UserInfo zlib").error(), err);

    auto empty = deflate_zlib({});
    ASSERT_TRUE(empty);
    // Zero is a valid size when the stream really holds nothing.
    auto back = inflate_zlib_exact(*empty, 0, "clipboard zlib");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

// Both messages share one shape: 8 bytes of type and parameters, the raw length, the compressed
// length, then zlib data from byte 16.
TEST(Scrap, ClientMessages) {
    const Bytes text = to_bytes("paste me");
    const ScrapBuildFlavor f{"public.utf8-plain-text", text};
    const Bytes s = apple_scrap({&f, 1});
    for (const bool offer : {false, true}) {
        auto msg = encode_apple_clipboard_send(s, offer);
        ASSERT_TRUE(msg);
        ASSERT_GT(msg->size(), 16u);
        const Bytes head(msg->begin(), msg->begin() + 8);
        EXPECT_EQ(head, (Bytes{31, 0, static_cast<std::uint8_t>(offer), 0, 0, 0, 0, 0}));
        // Both lengths are big-endian. The bytes are promoted to int before the shift, which is
        // enough for the small sizes used here.
        const std::uint32_t raw_len =
            ((*msg)[8] << 24) | ((*msg)[9] << 16) | ((*msg)[10] << 8) | (*msg)[11];
        const std::uint32_t z_len =
            ((*msg)[12] << 24) | ((*msg)[13] << 16) | ((*msg)[14] << 8) | (*msg)[15];
        EXPECT_EQ(raw_len, s.size());
        EXPECT_EQ(z_len, msg->size() - 16);
        auto back = inflate_zlib_exact(std::span(*msg).subspan(16), raw_len, "clipboard zlib");
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }

    auto cancel = encode_apple_drop_event(0x01020304, {});
    ASSERT_TRUE(cancel);
    // An empty scrap sends no zlib stream at all, not even a compressed empty one: both lengths
    // are zero and the message ends after 16 bytes.
    EXPECT_EQ(*cancel, (Bytes{0x20, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

    auto drop = encode_apple_drop_event(7, s);
    ASSERT_TRUE(drop);
    // The first argument travels big-endian in bytes 4 to 7, so 7 lands in the last of them.
    EXPECT_EQ((Bytes(drop->begin(), drop->begin() + 8)), (Bytes{32, 0, 0, 0, 0, 0, 0, 7}));
    auto back = inflate_zlib_exact(std::span(*drop).subspan(16), s.size(), "clipboard zlib");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

}  // namespace
