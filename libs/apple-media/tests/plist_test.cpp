/*
 * Pins the binary plist writer, reader and scanner to exact bytes and exact errors. Writer tests
 * compare output with literal hex. Reader tests mostly bypass the writer: RawList joins hand-made
 * objects with an offset table and trailer whose fields a test can overwrite, so one field can be
 * wrong at a time. Scanner tests place finished lists inside larger payloads and count what is
 * found. Errors are compared as whole MediaError values, label included, so rewording a label in
 * the library breaks these tests.
 */
#include <gtest/gtest.h>

#include "apple_media/plist.hpp"
#include "support.hpp"

using namespace apple_media;
using namespace apple_media::plist;
using media_test::Bytes;
using media_test::hex;
using media_test::RawList;
using media_test::text;

namespace {

// A refused write marks the test as failed and yields an empty list, so the caller's own
// comparison fails too. The streamed error text is evaluated only when the check fails, which
// keeps r.error() from being called on a success.
Bytes write(std::initializer_list<WriteEntry> entries) {
    auto r = write_dict(std::vector<WriteEntry>(entries));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Bytes{};
}

Bytes str(std::string_view s) {
    Bytes out = encode_sized(0x5, text(s));
    return out;
}
// Builds a dictionary object with one-byte references. The pairs {1,2},{1,2} become d2 01 01 02
// 02. The numbers are object indices, so they must match the order of RawList's objects.
Bytes dict_of(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> refs) {
    Bytes out;
    const std::size_t n = refs.size();
    if (n <= 14) {
        out.push_back(static_cast<std::uint8_t>(0xD0 + n));
    } else {
        // A low nibble of 0xF says that the count follows as an integer object, here a one-byte
        // one (0x10). Sixty-five entries would start df 10 41; beyond 255 the cast would drop high
        // bits.
        out = {0xDF, 0x10, static_cast<std::uint8_t>(n)};
    }
    // The format puts the whole run of key references before the value references, hence two
    // passes over the same pairs. The void casts silence warnings about the unused half.
    for (auto [k, v] : refs) out.push_back(k), (void)v;
    for (auto [k, v] : refs) out.push_back(v), (void)k;
    return out;
}

}  // namespace

TEST(PlistWriter, EmptyDictionaryIsFortyTwoBytes) {
    const Bytes list = write({});
    // 42 = 8 bytes of magic, 1 of dictionary, 1 offset and a 32-byte trailer. The dictionary sits
    // at 8 and the offset table at 9.
    EXPECT_EQ(list, hex("62706c6973743030 d0 08"
                        "000000000000 01 01 0000000000000001 0000000000000000 0000000000000009"));
}

TEST(PlistWriter, OneEntryLayout) {
    const Bytes list = write({{"a", std::uint64_t{1}}});
    // The dictionary refers to key 1 and value 2. Objects start at 8, 8 + 3 = 11 (0b) and 11 + 2 =
    // 13 (0d), and the table follows at 15 (0f).
    EXPECT_EQ(list, hex("62706c6973743030 d10102 5161 1001 080b0d"
                        "000000000000 01 01 0000000000000003 0000000000000000 000000000000000f"));
}

TEST(PlistWriter, IntegerWidthsAndExtendedSizes) {
    // The marker's low nibble is the power of two of the byte width, and the smallest width that
    // fits is used: 255 takes one byte, 256 takes two, 65,536 takes four.
    EXPECT_EQ(encode_int(255), hex("10ff"));
    EXPECT_EQ(encode_int(256), hex("110100"));
    EXPECT_EQ(encode_int(65'535), hex("11ffff"));
    EXPECT_EQ(encode_int(65'536), hex("1200010000"));
    EXPECT_EQ(encode_int(std::uint64_t{1} << 32), hex("130000000100000000"));
    // Fourteen is the last length that fits in the marker (0x4E below). Fifteen needs three bytes
    // of head, 5f 10 0f, so the string takes 3 + 15 = 18.
    const Bytes fifteen = encode_sized(0x5, text("fifteen-letters"));
    EXPECT_EQ(fifteen.size(), 18u);
    EXPECT_EQ(Bytes(fifteen.begin(), fifteen.begin() + 3), hex("5f100f"));
    EXPECT_EQ(encode_sized(0x4, text("fourteen bytes")).front(), 0x4E);
}

TEST(PlistWriter, Refusals) {
    std::vector<WriteEntry> fifteen(15, WriteEntry{"k", std::uint64_t{0}});
    // This list is also longer than fifteen entries, yet must report the entry limit, so that
    // check has to come before the one on collection size.
    std::vector<WriteEntry> many(127, WriteEntry{"k", std::uint64_t{0}});
    EXPECT_EQ(write_dict(fifteen).error(), MediaError::limit_exceeded("plist collection size"));
    EXPECT_EQ(write_dict(many).error(), MediaError::limit_exceeded("plist entries"));
    // The key is valid UTF-8 and still refused: the writer takes ASCII alone. The value below uses
    // 0x80, the first byte outside that range.
    const std::vector<WriteEntry> bad_key = {{"caf\xc3\xa9", std::uint64_t{1}}};
    const std::vector<WriteEntry> bad_value = {{"k", std::string_view("\x80")}};
    const std::vector<WriteEntry> nested = {{"k", NestedDict{}}};
    EXPECT_EQ(write_dict(bad_key).error(), MediaError::malformed("non-ascii plist string"));
    EXPECT_EQ(write_dict(bad_value).error(), MediaError::malformed("non-ascii plist string"));
    EXPECT_EQ(write_dict(nested).error(), MediaError::malformed("nested plist dict"));
}

TEST(PlistWriter, RoundTripsThroughTheReaderWithWideOffsets) {
    const Bytes blob(300, 0xAB);
    const Bytes list =
        write({{"avcMediaStreamNegotiatorMediaBlob", std::span<const std::uint8_t>(blob)},
               {"mode", std::uint64_t{7}},
               {"id", std::string_view("ABC-123")}});
    // T + N is above 255: two-byte offsets.
    EXPECT_EQ(list[list.size() - 26], 2);
    auto v = parse(list, MediaLimits{});
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->is_dict());
    const Dict& d = v->dict();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].key, "avcMediaStreamNegotiatorMediaBlob");
    EXPECT_EQ(d[0].value.data(), blob);
    EXPECT_EQ(d[1].value.integer(), 7u);
    EXPECT_EQ(d[2].value.string(), "ABC-123");
}

// One list for the reader. An empty error means that the list must parse.
struct ParseCase {
    const char* name;
    Bytes list;
    std::optional<MediaError> error;
};

TEST(PlistReader, HostileLists) {
    const Bytes key = str("k");
    // Wraps one object as the whole list, where it is also the top object, so the reader meets it
    // first.
    auto one = [](Bytes object) { return RawList{{std::move(object)}}.build(); };
    RawList offset_past{{hex("10 01")}};
    // Sixteen below 2^64, so adding 16 or more to it wraps around. A bounds check written as a
    // plain sum could then let the table pass.
    offset_past.table = 0xFFFFFFFFFFFFFFF0u;
    RawList count65{{hex("10 01")}};
    count65.count = 65;
    RawList top_out{{hex("10 01")}};
    top_out.top = 1;
    RawList bad_ref{{dict_of({{1, 5}}), key}};
    RawList wide_ref{{hex("d1 0001 0002"), key, hex("1001")}};
    // The reference width must match the hand-written d1 0001 0002. Read one byte at a time, the
    // same object would refer to itself as its key.
    wide_ref.ref_size = 2;
    Bytes offset_beyond = one(hex("10 01"));
    // The table follows 8 bytes of magic and the 2-byte integer, so its single entry is at index
    // 10.
    offset_beyond[10] = 0xF0;  // the only offset now points past the end

    // The last byte of a list is the table offset's low byte: 19, read as
    // the marker of an eight-byte integer with nothing after it.
    RawList tail{{hex("1001"), hex("48 0000000000000000")}};
    tail.top = 1;
    // The nine-byte filler puts the table at 8 + 2 + 9 = 19, or 0x13. The two offsets take 19 and
    // 20 and the list is 19 + 2 + 32 = 53 bytes long, so entry 20 is pointed at byte 52.
    Bytes int_at_end = tail.build();
    int_at_end[20] = static_cast<std::uint8_t>(int_at_end.size() - 1);

    // Size cases claim more than the list holds, so a limit error shows that the limit is checked
    // before the bytes are looked for: 0x00100001 is 1,048,577, one above 2^20. The UTF-16 count
    // 0x00080001 is 524,289 units, below that figure until doubled to 1,048,578 bytes. The
    // 65-entry dictionary likewise has no references behind it. 39 bytes is one short of magic
    // plus trailer.
    std::vector<ParseCase> cases = {
        {"39 bytes", Bytes(39, 0), MediaError::malformed("plist header")},
        {"wrong magic",
         [&] {
             auto b = one(hex("1001"));
             b[0] = 'x';
             return b;
         }(),
         MediaError::malformed("plist header")},
        {"65 objects", count65.build(), MediaError::malformed("plist trailer")},
        {"top out of range", top_out.build(), MediaError::malformed("plist trailer")},
        {"table offset overflow", offset_past.build(), MediaError::malformed("plist offset table")},
        {"reference out of range", bad_ref.build(),
         MediaError::malformed("plist object reference")},
        {"offset past the end", offset_beyond, MediaError::malformed("plist object offset")},
        {"int width 16", one(hex("14 00")), MediaError::malformed("plist int width")},
        {"int cut short", int_at_end, MediaError::truncated("plist int")},
        {"int top bit", one(hex("13 8000000000000000")), MediaError::malformed("plist int")},
        {"size marker", one(hex("4f 20 00")), MediaError::malformed("plist size marker")},
        {"size width", one(hex("4f 14 00")), MediaError::malformed("plist size width")},
        {"data over the limit", one(hex("4f 12 00100001")),
         MediaError::limit_exceeded("plist data")},
        {"data past the end", one(hex("4f 11 1000 00")), MediaError::truncated("plist data")},
        {"string over the limit", one(hex("5f 12 00100001")),
         MediaError::limit_exceeded("plist string")},
        {"string not utf-8", one(hex("52 c328")), MediaError::malformed("plist string")},
        {"utf16 doubled past the limit", one(hex("6f 12 00080001")),
         MediaError::overflow("plist utf16 string")},
        {"utf16 unpaired surrogate", one(hex("62 d800 0041")),
         MediaError::malformed("plist utf16 string")},
        {"utf16 lone low surrogate", one(hex("61 dc00")),
         MediaError::malformed("plist utf16 string")},
        {"65 dictionary entries", one(hex("df 10 41")),
         MediaError::limit_exceeded("plist dict entries")},
        {"integer key", RawList{{dict_of({{1, 1}}), hex("1001")}}.build(),
         MediaError::malformed("plist dict key")},
        {"boolean", one(hex("09")), MediaError::malformed("plist object type")},
        {"array", one(hex("a0")), MediaError::malformed("plist object type")},
        {"two-byte references", wide_ref.build(), std::nullopt},
        {"utf16 with a pair", one(hex("63 00e9 d83d de00")), std::nullopt},
    };
    MediaLimits limits;
    for (const auto& c : cases) {
        auto v = parse(c.list, limits);
        if (c.error) {
            // Stops the test on a list wrongly accepted, because v.error() on the next line needs
            // a failed result.
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error(), *c.error) << c.name << ": " << v.error().text();
        } else {
            EXPECT_TRUE(v) << c.name << ": " << v.error().text();
        }
    }
    // Three UTF-16 units become two characters: 00e9 gives c3 a9, and the pair d83d de00 joins to
    // U+1F600, four bytes in UTF-8.
    EXPECT_EQ(parse(one(hex("63 00e9 d83d de00")), limits)->string(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(PlistReader, WholeListLimitAndDepth) {
    MediaLimits small;
    small.max_plist_bytes = 41;
    const Bytes list = RawList{{hex("10 01")}}.build();  // 43 bytes
    EXPECT_EQ(parse(list, small).error(), MediaError::limit_exceeded("plist bytes"));
    // The limit is inclusive: a list of exactly this size is read.
    small.max_plist_bytes = 43;
    EXPECT_TRUE(parse(list, small));

    // A chain of dictionaries: object i holds object i + 1 under key "k".
    auto chain = [](unsigned dicts) {
        RawList raw;
        raw.objects.push_back(str("k"));
        for (unsigned i = 0; i < dicts; ++i)
            raw.objects.push_back(dict_of({{0, static_cast<std::uint8_t>(i + 2)}}));
        // The last dictionary's value. With four dictionaries the loop ends on reference 3 + 2 =
        // 5, and this integer is object 5, at depth 4.
        raw.objects.push_back(hex("1005"));
        raw.top = 1;
        return raw.build();
    };
    // Objects may lie four levels below the top one: a leaf at depth 4 is
    // read, the keys of a dictionary at depth 4 are not.
    EXPECT_TRUE(parse(chain(4), MediaLimits{}));
    EXPECT_EQ(parse(chain(5), MediaLimits{}).error(), MediaError::malformed("plist depth"));
    EXPECT_EQ(parse(chain(6), MediaLimits{}).error(), MediaError::malformed("plist depth"));
}

TEST(PlistReader, SharedReferencesAreReadWithinABudget) {
    // Honest sharing: one key string and one value used by two entries.
    const Bytes shared = RawList{{dict_of({{1, 2}, {1, 2}}), str("k"), str("v")}}.build();
    auto v = parse(shared, MediaLimits{});
    ASSERT_TRUE(v);
    // Repeated keys are kept as separate entries, neither merged nor refused.
    EXPECT_EQ(v->dict().size(), 2u);

    // Each of four levels holds its child 64 times over: 64^4 copies of a
    // 1,000-byte value from a list of under 2 KiB.
    RawList bomb;
    // Object 0 is the shared key, objects 1 to 4 the dictionaries and object 5 the value, hence
    // level + 2 for the child. Sixty-four entries pass the entry limit and the value sits at the
    // permitted depth 4, so it is the expansion budget that must stop this list. Fully copied it
    // would hold 16,777,216 values, about 16.8 GB.
    bomb.objects.push_back(str("k"));
    for (std::uint8_t level = 0; level < 4; ++level) {
        Bytes d = {0xDF, 0x10, 64};
        d.insert(d.end(), 64, 0);
        d.insert(d.end(), 64, static_cast<std::uint8_t>(level + 2));
        bomb.objects.push_back(std::move(d));
    }
    bomb.objects.push_back(encode_sized(0x4, Bytes(1000, 0x5A)));
    bomb.top = 1;
    const Bytes list = bomb.build();
    EXPECT_LT(list.size(), 2048u);
    EXPECT_EQ(parse(list, MediaLimits{}).error(), MediaError::limit_exceeded("plist expansion"));
}

TEST(PlistReader, ReferenceCycles) {
    // A dictionary that holds itself, and two that hold each other.
    const Bytes self = RawList{{dict_of({{1, 0}}), str("k")}}.build();
    const Bytes pair = RawList{{dict_of({{2, 1}}), dict_of({{2, 0}}), str("k")}}.build();
    // Here the dictionary is its own key. The cycle must be reported, not the wrong key type.
    const Bytes key_cycle = RawList{{dict_of({{0, 1}}), str("k")}}.build();
    for (const auto& list : {self, pair, key_cycle})
        EXPECT_EQ(parse(list, MediaLimits{}).error(),
                  MediaError::malformed("plist reference cycle"));
}

TEST(PlistScanner, FindsListsInsideOtherBytes) {
    const Bytes even = write({{"a", std::uint64_t{1}}});  // 50 bytes
    const Bytes odd = write({{"ab", std::uint64_t{1}}});  // 51 bytes
    ASSERT_EQ(even.size() % 2, 0u);
    ASSERT_EQ(odd.size() % 2, 1u);
    auto payload = [](Bytes before, const Bytes& list, Bytes after) {
        before.insert(before.end(), list.begin(), list.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    MediaLimits limits;
    // Returns 99 when the scan itself fails, a number no expectation uses. ASSERT macros cannot be
    // used in a lambda that returns a value.
    auto count = [&](const Bytes& p) {
        auto r = embedded_values(p, limits);
        EXPECT_TRUE(r);
        return r ? r->size() : 99;
    };
    EXPECT_EQ(count(payload({}, even, {})), 1u);
    EXPECT_EQ(count(payload({0, 2}, even, {})), 1u);
    EXPECT_EQ(count(payload({0, 2}, even, {0, 0, 0})), 1u);
    // An odd-length list is found when it ends the payload, but not when other bytes follow it;
    // the even-length list is found either way.
    EXPECT_EQ(count(payload({0, 2}, odd, {0, 0, 0})), 0u);
    EXPECT_EQ(count(payload({0, 2}, odd, {})), 1u);
    EXPECT_EQ(count(text("bplis")), 0u);
    // The magic without a readable list behind it is skipped and is not an error.
    EXPECT_EQ(count(text("xx bplist but nothing more")), 0u);

    Bytes nine;
    for (int i = 0; i < 9; ++i) nine = payload(nine, even, {});
    // Further lists are left out without an error once the cap is reached, and the values come in
    // payload order.
    EXPECT_EQ(count(nine), kMaxEmbeddedValues);
    EXPECT_EQ((*embedded_values(nine, limits))[0], *parse(even, limits));
}

TEST(PlistScanner, HostilePayloadsSpendTheBudget) {
    // "bplist" at every offset of a 64 KiB payload: without a cap this is
    // some 10^8 parse attempts.
    Bytes crowd;
    while (crowd.size() < 65'536) crowd.insert(crowd.end(), {'b', 'p', 'l', 'i', 's', 't'});
    // The loop overshoots to 65,538 bytes, as 65,536 is not a multiple of six.
    crowd.resize(65'536);
    EXPECT_EQ(embedded_values(crowd, MediaLimits{}).error(),
              MediaError::limit_exceeded("plist scan"));

    // The memory bomb behind a media-init kind: the scan gives up rather
    // than skipping it as an unreadable candidate.
    RawList bomb;
    bomb.objects.push_back(str("k"));
    // Three levels give 64^3 = 262,144 copies of the 100-byte value, about 26 MB.
    for (std::uint8_t level = 0; level < 3; ++level) {
        Bytes d = {0xDF, 0x10, 64};
        d.insert(d.end(), 64, 0);
        d.insert(d.end(), 64, static_cast<std::uint8_t>(level + 2));
        bomb.objects.push_back(std::move(d));
    }
    bomb.objects.push_back(encode_sized(0x4, Bytes(100, 1)));
    bomb.top = 1;
    Bytes payload = {0, 2};
    const Bytes list = bomb.build();
    payload.insert(payload.end(), list.begin(), list.end());
    EXPECT_EQ(embedded_values(payload, MediaLimits{}).error(),
              MediaError::limit_exceeded("plist expansion"));
}
