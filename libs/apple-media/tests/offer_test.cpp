/*
 * Tests both directions of the media negotiation together with the wire helpers beneath them. For
 * offers, a predictable random source makes the whole message reproducible; split cuts it into its
 * parts and expect_list unpacks each property list down to the inflated blob. For answers,
 * answer_blob and answer_payload assemble input that parse_answer must read, ignore or reject. The
 * remaining tests cover varints, protobuf fields and the size limit of the inflater.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "apple_media/offer.hpp"
#include "apple_media/plist.hpp"
#include "apple_media/proto.hpp"
#include "support.hpp"

using namespace apple_media;
using namespace apple_media::offer;
using media_test::Bytes;
using media_test::CountingRandom;
using media_test::hex;
using media_test::text;
using media_test::to_hex;

namespace {

// The inflated blobs of the offer built from CountingRandom's bytes (video
// SSRC 0x00010203, audio SSRC 0x04050607) with the default parameters,
// written out by a separate encoder from the blob's field tables.
constexpr const char* kAudioBlob =
    "080110011a1008878c94201000180020e80728003000321044726576616e686f6c7420302e312e3040004a0a0800"
    "1080b489131880604a0b080010809bee02188080084a0908ea1f1000188080014a0508101084204a0b080010c0d1"
    "e123188080204a0b08001080dac409188080064a05080410e4324a0b080010808ece1c188080104a05080110ab02"
    "4a0b08001080c2d72f1880804068007002800100900101";
constexpr const char* kVideoBlob =
    "080110012af1010883840410011a7f087b120a0801100118c387032000120a0801100218c387032000120a080110"
    "0118c387032000120a0801100218c3870320001a49464c533b4d533a2d313b4c463a2d313b4c54523b4341424143"
    "3b504f533a303b454f443a313b4854533a323b52523a333b41523a31362f392c352f383b58523a31362f392c352f"
    "383b20011a5e0864120a0801100118c387032000120a0801100218c3870320001a40464c533b4c463a2d313b504f"
    "533a353b454f443a313b4854533a323b52523a333b504f53453a343b41523a31362f392c352f383b58523a31362f"
    "392c352f383b200e30043801403f48016001321044726576616e686f6c7420302e312e3040004a0a08001080b489"
    "131880604a0b080010809bee02188080084a0908ea1f1000188080014a0508101084204a0b080010c0d1e1231880"
    "80204a0b08001080dac409188080064a05080410e4324a0b080010808ece1c188080104a05080110ab024a0b0800"
    "1080c2d72f1880804068007002800100900101";

// Rising bytes that wrap after 0xFF, the pattern expected from CountingRandom when its draws begin
// at from.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

Bytes inflate_all(const Bytes& data) {
    // A failed inflate is recorded and yields empty bytes, so the caller's comparison fails
    // without reading a missing value.
    auto r = bounded_zlib_decompress(data, 1 << 20);
    EXPECT_TRUE(r);
    return r ? *r : Bytes{};
}

Bytes deflate(const Bytes& data) {
    // compressBound gives the worst case; compress2 then stores the real length in n, and the
    // buffer is cut to it.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

struct OfferParts {
    Bytes head, x, y, audio, z, w, video;
};

// Copies the message into its parts. The lengths of the two lists are big-endian at offsets 10 and
// 12; the rest is fixed at 220 bytes, a 36-byte head and four 46-byte blocks. Two blocks stand
// before each list.
OfferParts split(const MediaOffer& offer) {
    const auto m = offer.message.bytes();
    const std::size_t a = (std::size_t{m[10]} << 8) | m[11];
    const std::size_t v = (std::size_t{m[12]} << 8) | m[13];
    EXPECT_EQ(m.size(), 220 + a + v);
    auto take = [&](std::size_t at, std::size_t n) {
        return Bytes(m.begin() + at, m.begin() + at + n);
    };
    return {take(0, 36),       take(36, 46),      take(82, 46),    take(128, a),
            take(128 + a, 46), take(174 + a, 46), take(220 + a, v)};
}

// The four entries of one of the offer's lists.
void expect_list(const Bytes& list, std::uint64_t mode, const std::string& call_id,
                 const char* blob_hex) {
    auto v = plist::parse(list, MediaLimits{});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(v) << v.error().text();
    const auto& d = v->dict();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].key, "avcMediaStreamNegotiatorMediaBlob");
    // Comparing the inflated bytes keeps the check independent of how zlib happens to pack them.
    EXPECT_EQ(to_hex(inflate_all(d[0].value.data())), blob_hex);
    EXPECT_EQ(d[1].key, "avcMediaStreamNegotiatorMode");
    EXPECT_EQ(d[1].value.integer(), mode);
    EXPECT_EQ(d[2].key, "avcMediaStreamOptionCallID");
    EXPECT_EQ(d[2].value.string(), call_id);
    EXPECT_EQ(d[3].key, "avcMediaStreamOptionRemoteEndpointInfo");
    EXPECT_EQ(d[3].value.data(), hex("080010011a034d61632205312e302e302a0130"));
}

// An answer payload: kind 00 02, a list with the blob, and what follows.
Bytes answer_payload(const Bytes& blob_plain, Bytes after = {}, bool as_string = false) {
    const Bytes z = deflate(blob_plain);
    // value only views z, so z has to live until write_dict has run.
    plist::WriteValue value = std::span<const std::uint8_t>(z);
    const std::string s(blob_plain.begin(), blob_plain.end());
    // Keeps the key but gives it a value of the wrong type.
    if (as_string) value = std::string_view("not data");
    const plist::WriteEntry entries[] = {{"avcMediaStreamNegotiatorMode", std::uint64_t{7}},
                                         {"avcMediaStreamNegotiatorMediaBlob", value}};
    Bytes out = {0, 2, 0, 0};
    const Bytes list = *plist::write_dict(entries);
    out.insert(out.end(), list.begin(), list.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

// Wraps the fields into message field 5, behind a field 1 of value 1. They are written in the
// given order and repeats are kept, which the "later field wins" case depends on.
Bytes answer_blob(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> fields) {
    Bytes inner;
    for (auto [n, v] : fields) proto::put_field_varint(n, v, inner);
    Bytes blob;
    proto::put_field_varint(1, 1, blob);
    proto::put_field_bytes(5, inner, blob);
    return blob;
}

}  // namespace

// Fixes the order of the random draws: 8 bytes for the two SSRCs, four 46-byte keys from 0x08, 16
// header bytes from 0xC0, then the two call ids from 0xD0 and 0xE0. An added or moved draw shifts
// every value after it.
TEST(MediaOffer, BytesForACountingRandomSource) {
    CountingRandom random;
    auto built = build_offer(OfferParams{}, random);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(built->video_ssrc, 0x00010203u);
    EXPECT_EQ(built->audio_ssrc, 0x04050607u);
    const auto parts = split(*built);
    const std::size_t a = parts.audio.size(), v = parts.video.size();
    // The length in bytes 2 and 3 leaves out the first four bytes of the message, hence 216 + a +
    // v against a total of 220 + a + v.
    Bytes head = {28,
                  0,
                  static_cast<std::uint8_t>((216 + a + v) >> 8),
                  static_cast<std::uint8_t>(216 + a + v),
                  0,
                  3,
                  0,
                  0,
                  0,
                  7,
                  static_cast<std::uint8_t>(a >> 8),
                  static_cast<std::uint8_t>(a),
                  static_cast<std::uint8_t>(v >> 8),
                  static_cast<std::uint8_t>(v),
                  0,
                  0,
                  0,
                  0,
                  0,
                  0};
    const Bytes header_random = counting(0xC0, 16);
    head.insert(head.end(), header_random.begin(), header_random.end());
    EXPECT_EQ(parts.head, head);
    // Each block is 46 (0x2E) bytes, so the starts run 0x08, 0x36, 0x64 and 0x92, and the last one
    // ends just before 0xC0.
    EXPECT_EQ(parts.x, counting(0x08, 46));
    EXPECT_EQ(parts.y, counting(0x36, 46));
    EXPECT_EQ(parts.z, counting(0x64, 46));
    EXPECT_EQ(parts.w, counting(0x92, 46));
    // The keys handed back to the caller must be the ones sent, in the same order.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(built->keys[i].bytes().begin(), built->keys[i].bytes().end()),
                  counting(static_cast<std::uint8_t>(0x08 + 46 * i), 46));
    // Version nibble 4 in byte 6 (0xD6 -> 0x46), variant bits 10 in byte 8.
    expect_list(parts.audio, 8, "D0D1D2D3-D4D5-46D7-98D9-DADBDCDDDEDF", kAudioBlob);
    // For the variant bits, 0xE8 becomes (0xE8 & 0x3F) | 0x80 = 0xA8. This list also differs from
    // the audio one in its mode, 7 instead of 8.
    expect_list(parts.video, 7, "E0E1E2E3-E4E5-46E7-A8E9-EAEBECEDEEEF", kVideoBlob);
}

TEST(MediaOffer, DescriptorSwitches) {
    // The flag changes only the varint of field 4: e807 is 1000 and ffbc01 is 24191.
    EXPECT_EQ(audio_descriptor(1, false), hex("0801 1000 1800 20e807 2800 3000"));
    EXPECT_EQ(audio_descriptor(1, true), hex("0801 1000 1800 20ffbc01 2800 3000"));
    OfferParams p;
    p.codec = OfferedCodec::H264Only;
    p.resolution = 720;
    p.video_field4 = 9;
    // Of the two codec entries in kVideoBlob only the one starting 087b remains. The resolution
    // shows as d005, which is 80 + 5 * 128 = 720, and video_field4 as 2009.
    EXPECT_EQ(to_hex(video_descriptor(0x00010203, p)),
              "0883840410011a7b087b12090801100118d005200012090801100218d0052000120908011001"
              "18d005200012090801100218d00520001a49464c533b4d533a2d313b4c463a2d313b4c54523b"
              "43414241433b504f533a303b454f443a313b4854533a323b52523a333b41523a31362f392c35"
              "2f383b58523a31362f392c352f383b2001200930043801403f48016001");
    p.long_term_references = false;
    // SSRC 1 fits one varint byte, so field 2 starts at index 2 and its value can be checked at
    // index 3.
    const Bytes no_ltr = video_descriptor(1, p);
    const std::string s(no_ltr.begin(), no_ltr.end());
    EXPECT_EQ(s.find("LTR;"), std::string::npos);
    EXPECT_EQ(no_ltr[2], 0x10);
    EXPECT_EQ(no_ltr[3], 0x00);
}

// When no random bytes can be had, the result is an error and no offer.
TEST(MediaOffer, RandomSourceFailure) {
    runtime::FailingRandom random;
    EXPECT_EQ(build_offer(OfferParams{}, random).error(),
              MediaError::decoder("csprng unavailable"));
}

TEST(MediaOffer, LongParameters) {
    CountingRandom random;
    OfferParams p;
    // Text that does not compress makes lists too long for the length field.
    runtime::SeededRandom noise(7);
    p.client_name.assign(70'000, ' ');
    // The remainder is taken before the addition, so the characters run from '!' to 'z'.
    for (auto& c : p.client_name) c = static_cast<char>('!' + *noise.next_u64() % 90);
    EXPECT_EQ(build_offer(p, random).error(), MediaError::limit_exceeded("offer size"));

    // The endpoint texts are cut at 127 bytes.
    p.client_name = "c";
    p.platform.assign(300, 'p');
    auto built = build_offer(p, random);
    ASSERT_TRUE(built);
    const auto parts = split(*built);
    auto v = plist::parse(parts.audio, MediaLimits{});
    ASSERT_TRUE(v);
    const Bytes info = v->dict()[3].value.data();
    // Byte 5 of the endpoint info is the length of its first text; 127 is the largest length that
    // fits a one-byte varint.
    EXPECT_EQ(info[5], 127);
}

TEST(ProtoWire, Varints) {
    struct Case {
        const char* bytes;
        std::optional<std::uint64_t> value;
        std::optional<MediaError> error;
    };
    // Each byte carries seven bits, lowest first: ac02 is 44 + 2 * 128 = 300. Input that ends
    // while the continuation bit is set is truncated, but a tenth byte with that bit still set is
    // malformed.
    const Case cases[] = {
        {"00", 0, {}},
        {"ac02", 300, {}},
        {"ffffffffffffffff7f", 0x7FFFFFFFFFFFFFFFu, {}},
        {"80808080808080808001", std::uint64_t{1} << 63, {}},
        {"ffffffffffffffffff01", ~std::uint64_t{0}, {}},
        {"ffffffffffffffffff03", ~std::uint64_t{0}, {}},  // only the lowest bit of the tenth
        {"80808080808080808081", {}, MediaError::malformed("varint")},
        {"8080", {}, MediaError::truncated("varint")},
        {"", {}, MediaError::truncated("varint")},
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.bytes);
        std::size_t pos = 0;
        auto r = proto::take_varint(b, pos);
        if (c.value) {
            ASSERT_TRUE(r) << c.bytes;
            EXPECT_EQ(*r, *c.value) << c.bytes;
            // The position must end just behind the varint, because the caller reads on from
            // there.
            EXPECT_EQ(pos, b.size());
        } else {
            EXPECT_EQ(r.error(), *c.error) << c.bytes;
        }
    }
}

TEST(ProtoWire, FieldsOfEveryWireType) {
    // A tag is the field number times 8 plus the wire type: 1a is field 3, type 2. The 08 standing
    // alone is the last of the eight bytes of field 4, not a new tag.
    const Bytes msg = hex("0801 1a03616263 2101020304050607 08 2d01020304 3000");
    proto::Fields f(msg);
    auto a = f.next();
    EXPECT_EQ((*a)->number, 1u);
    EXPECT_EQ(std::get<0>((*a)->value), 1u);
    auto b = f.next();
    EXPECT_EQ((*b)->number, 3u);
    EXPECT_EQ(Bytes(std::get<1>((*b)->value).begin(), std::get<1>((*b)->value).end()), text("abc"));
    auto c = f.next();
    EXPECT_EQ((*c)->number, 4u);
    // Fixed-width fields are stepped over and reported as 0, whatever their bytes hold.
    EXPECT_EQ(std::get<0>((*c)->value), 0u);
    auto d = f.next();
    EXPECT_EQ((*d)->number, 5u);
    auto e = f.next();
    EXPECT_EQ((*e)->number, 6u);
    EXPECT_FALSE(f.next());

    // Wire types 3 and 4 are refused. In the last entry the tag varint is 2^35, which makes the
    // field number 2^32, one more than 32 bits can hold.
    const std::pair<const char*, MediaError> bad[] = {
        {"0b", MediaError::malformed("wire type")},
        {"0c", MediaError::malformed("wire type")},
        {"09010203", MediaError::truncated("fixed64 field")},
        {"0d0102", MediaError::truncated("fixed32 field")},
        {"0a05abcd", MediaError::truncated("length-delimited field")},
        {"0affffffffffffffff7f", MediaError::truncated("length-delimited field")},
        {"8080808080808080800108", MediaError::malformed("field number")},
        {"80808080800100", MediaError::malformed("field number")},
    };
    for (const auto& [bytes, error] : bad) {
        const Bytes m = hex(bytes);
        proto::Fields g(m);
        auto r = g.next();
        ASSERT_TRUE(r) << bytes;
        ASSERT_FALSE(*r) << bytes;
        EXPECT_EQ(r->error(), error) << bytes;
        // After an error the iteration is over, so a loop over the fields cannot stay on the same
        // bad bytes.
        EXPECT_FALSE(g.next()) << bytes;
    }
}

TEST(MediaAnswer, TableOfAnswers) {
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<MediaAnswer> answer;
        std::optional<MediaError> error;
    };
    Bytes two_fives;
    {
        // Two separate answer messages with different widths; the first one has to win, whereas
        // inside one message the later field does.
        Bytes first, second;
        proto::put_field_varint(4, 1920, first);
        proto::put_field_varint(4, 640, second);
        proto::put_field_bytes(5, first, two_fives);
        proto::put_field_bytes(5, second, two_fives);
    }
    // Field 1 announces five bytes and brings two. The blob is compressed properly, so the error
    // comes from reading the fields and not from zlib.
    Bytes bad_blob = hex("0a05abcd");
    // The list follows the two kind bytes directly here, while answer_payload puts two more bytes
    // between; the parser has to find it in both places.
    Bytes not_zlib = {0, 2};
    {
        const Bytes junk = text("not a zlib stream");
        const plist::WriteEntry e[] = {
            {"avcMediaStreamNegotiatorMediaBlob", std::span<const std::uint8_t>(junk)}};
        const Bytes list = *plist::write_dict(e);
        not_zlib.insert(not_zlib.end(), list.begin(), list.end());
    }
    // One zero byte more than 1 MiB. It compresses to far less than the payload limit, so the
    // limit on inflated data is the one that trips.
    const Bytes big_blob = [] {
        Bytes b;
        proto::put_field_bytes(7, Bytes(1'048'577, 0), b);
        return b;
    }();
    Bytes oversize = answer_payload(answer_blob({{4, 1920}, {5, 1080}, {6, 2}}));
    // Zeros after a valid answer bring it one byte over the limit, so size is the only reason to
    // refuse it.
    oversize.resize(65'537, 0);

    // The expected MediaAnswer lists blob fields 7, 4, 5 and 6 in that order. Missing numbers read
    // as 0, and a width of 2^32 gives 0 while 2^32 - 1 is kept. A case with neither answer nor
    // error must succeed with nullopt: the payload is acceptable but holds no answer.
    const std::vector<Case> cases = {
        {"canvas and tiles",
         answer_payload(answer_blob({{4, 1920}, {5, 1080}, {6, 2}, {7, 9}})),
         MediaAnswer{9, 1920, 1080, 2},
         {}},
        {"warm-up", answer_payload(answer_blob({{4, 0}, {5, 0}})), MediaAnswer{{}, 0, 0, 0}, {}},
        {"tile count 0",
         answer_payload(answer_blob({{4, 1920}, {5, 1080}, {6, 0}})),
         MediaAnswer{{}, 1920, 1080, 0},
         {}},
        {"width 2^32",
         answer_payload(answer_blob({{4, std::uint64_t{1} << 32}, {5, 1080}})),
         MediaAnswer{{}, 0, 1080, 0},
         {}},
        {"width 2^32 - 1",
         answer_payload(answer_blob({{4, 0xFFFFFFFFu}})),
         MediaAnswer{{}, 0xFFFFFFFFu, 0, 0},
         {}},
        {"later field wins",
         answer_payload(answer_blob({{4, 1}, {4, 2}})),
         MediaAnswer{{}, 2, 0, 0},
         {}},
        {"two answer messages", answer_payload(two_fives), MediaAnswer{{}, 1920, 0, 0}, {}},
        {"blob is a string", answer_payload(answer_blob({{4, 1}}), {}, true), std::nullopt, {}},
        {"no list", {0, 2, 1, 2, 3}, std::nullopt, {}},
        {"blob without field 5", answer_payload(hex("0801")), std::nullopt, {}},
        {"broken blob",
         answer_payload(bad_blob),
         {},
         MediaError::truncated("length-delimited field")},
        {"not zlib", not_zlib, {}, MediaError::malformed("zlib stream")},
        {"blob over 1 MiB",
         answer_payload(big_blob),
         {},
         MediaError::limit_exceeded("decompressed blob")},
        {"65,537 bytes", oversize, {}, MediaError::limit_exceeded("answer payload")},
    };
    for (const auto& c : cases) {
        auto r = parse_answer(c.payload, MediaLimits{});
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.answer) << c.name;
    }
    // Exactly at the payload limit the answer is still read.
    Bytes at_limit = answer_payload(answer_blob({{4, 3}}));
    // The filler also shows that bytes after the list do no harm.
    at_limit.resize(65'536, 0);
    EXPECT_TRUE(parse_answer(at_limit, MediaLimits{}));
}

TEST(MediaAnswer, InflaterBoundaries) {
    const Bytes plain(5000, 7);
    const Bytes z = deflate(plain);
    // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
    EXPECT_EQ(*bounded_zlib_decompress(z, 5000), plain);
    EXPECT_EQ(bounded_zlib_decompress(z, 4999).error(),
              MediaError::limit_exceeded("decompressed blob"));
    // Dropping six bytes removes the 4-byte zlib checksum and the end of the compressed data. An
    // incomplete stream must be an error, not a shorter result.
    const Bytes cut(z.begin(), z.end() - 6);
    EXPECT_EQ(bounded_zlib_decompress(cut, 1 << 20).error(), MediaError::malformed("zlib stream"));
    EXPECT_EQ(bounded_zlib_decompress({}, 1 << 20).error(), MediaError::malformed("zlib stream"));
}
