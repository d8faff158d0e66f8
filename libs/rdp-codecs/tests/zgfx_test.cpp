// ZGFX decompression: a table of streams decoded by the inflater and by the
// protocol library's decoder side by side (outputs bit-exact, failures on
// both), then the limits and errors only this inflater defines.

#include <freerdp/codec/zgfx.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <random>

#include "rdp_codecs/zgfx.hpp"
#include "rdp_codecs_testing/zgfx_writer.hpp"

namespace {

using rdp_codec::zgfx::Inflater;
using rdp_codec::zgfx::ZgfxError;
using rdp_codec::zgfx::ZgfxErrorKind;
using zgfx_writer::BitWriter;
using zgfx_writer::Bytes;

// The library's decoder, as the oracle.
class LibraryZgfx {
  public:
    // FALSE asks for a decompressing context, not a compressing one.
    LibraryZgfx() : context_(zgfx_context_new(FALSE)) {}
    ~LibraryZgfx() { zgfx_context_free(context_); }
    // The destructor frees the context, so a copy would free it a second time.
    LibraryZgfx(const LibraryZgfx&) = delete;
    LibraryZgfx& operator=(const LibraryZgfx&) = delete;

    // The context keeps its history from call to call, so messages have to come in stream order. A
    // negative status becomes an empty optional, while a message that inflates to nothing gives a
    // present but empty result.
    std::optional<Bytes> decompress(const Bytes& message) {
        BYTE* out = nullptr;
        UINT32 size = 0;
        const int status = zgfx_decompress(context_, message.data(),
                                           static_cast<UINT32>(message.size()), &out, &size, 0);
        std::optional<Bytes> result;
        if (status >= 0) result = Bytes(out, out + size);
        // The library allocates the output and the caller has to free it. This runs after a
        // failure too, where out may still be null, which free accepts.
        std::free(out);
        return result;
    }

  private:
    ZGFX_CONTEXT* context_;
};

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Raw multipart messages of `total` random bytes: history for the
// compressed message that follows.
std::vector<Bytes> raw_history(std::size_t total, std::uint32_t seed) {
    // A message takes up to 16 segments of at most 65535 bytes, 1048560 in all. A total of 2499990
    // therefore becomes three messages: two full ones and a last one of 402870 bytes in seven
    // segments.
    std::vector<Bytes> messages;
    const Bytes data = random_bytes(total, seed);
    for (std::size_t at = 0; at < total;) {
        std::vector<Bytes> segments;
        std::size_t size = 0;
        while (at < total && segments.size() < 16) {
            const std::size_t n = std::min<std::size_t>(65535, total - at);
            segments.push_back(zgfx_writer::raw_segment({data.data() + at, n}));
            at += n;
            size += n;
        }
        // The declared size has to equal the sum of the segments, or the message would be refused.
        messages.push_back(zgfx_writer::multipart(segments, static_cast<std::uint32_t>(size)));
    }
    return messages;
}

// Wraps the tokens a callback writes as one compressed segment in a single-segment message.
Bytes compressed(const std::function<void(BitWriter&)>& tokens) {
    BitWriter w;
    tokens(w);
    return zgfx_writer::single(zgfx_writer::compressed_segment(w));
}

struct StreamCase {
    const char* name;
    // A function and not the messages themselves, so that listing or naming the cases does not
    // build megabytes of history.
    std::function<std::vector<Bytes>()> messages;
    // The last message fails with this kind; the library's decoder fails too.
    std::optional<ZgfxErrorKind> failure;
};

std::vector<StreamCase> stream_cases() {
    return {
        {"fixed and raw literals",
         [] {
             return std::vector<Bytes>{compressed([](BitWriter& w) {
                 for (int b :
                      {0x00, 0x01, 0x02, 0x03, 0xFF, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                       0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x80, 0x0C, 0x38, 0x39, 0x66})
                     w.literal(static_cast<std::uint8_t>(b));
                 // A raw literal can carry any byte, including those written above in the other
                 // form, so all 256 go through it.
                 for (int b = 0; b < 256; ++b) w.raw_literal(static_cast<std::uint8_t>(b));
             })};
         },
         std::nullopt},
        {"a match at the start copies the zeroed history",
         [] { return std::vector<Bytes>{compressed([](BitWriter& w) { w.match(1000, 20); })}; },
         std::nullopt},
        {"an overlapping match repeats what it writes",
         [] {
             // The first match repeats abc for 100 bytes and ends on an a. The later ones then
             // read only that a and their own output, so the stream ends in 1 + 4 + 7 + 8 = 20 of
             // them.
             return std::vector<Bytes>{compressed([](BitWriter& w) {
                 w.literal('a');
                 w.literal('b');
                 w.literal('c');
                 w.match(3, 100);
                 w.match(1, 4);
                 w.match(2, 7);
                 w.match(5, 8);
             })};
         },
         std::nullopt},
        {"repeats of every short period, short and long",
         [] {
             return std::vector<Bytes>{compressed([](BitWriter& w) {
                 for (int b = 0; b < 16; ++b) w.raw_literal(static_cast<std::uint8_t>(b * 17 + 3));
                 // Only lengths above the period are written, so each match reads bytes it has
                 // itself just produced: period 3 starts at length 5, period 12 at length 13.
                 for (std::uint32_t period = 1; period <= 12; ++period)
                     for (std::uint32_t len : {3u, 5u, 8u, 13u, 16u, 17u, 64u, 65u, 300u})
                         if (period < len) w.match(period, len);
             })};
         },
         std::nullopt},
        {"a repeat leaves the oldest history after it intact",
         [] {
             // Short of the ring's end, so that the repeats wrap nowhere.
             auto messages = raw_history(2'499'000, 6);
             // In a ring of 2500000 bytes the largest distance names the slot about to be written,
             // so each long match reads what lies just after the repeat before it. Those slots
             // have not been written yet and must still read as zero; a repeat that wrote past its
             // own length would show up here.
             messages.push_back(compressed([](BitWriter& w) {
                 w.match(4, 5);
                 w.match(2'500'000, 12);
                 w.match(3, 7);
                 w.match(2'500'000, 20);
             }));
             return messages;
         },
         std::nullopt},
        {"unencoded bytes between tokens",
         [] {
             const Bytes raw = random_bytes(300, 1);
             return std::vector<Bytes>{compressed([&](BitWriter& w) {
                 w.literal(0x42);
                 w.unencoded(raw);
                 w.literal(0x43);
                 // After 1 + 300 + 1 bytes, a distance of 150 lands among the unencoded ones, so
                 // they have to enter the history like any other output.
                 w.match(150, 77);
             })};
         },
         std::nullopt},
        {"matches of every distance class and length class",
         [] {
             // Fills the whole ring, so that even the farthest distance finds random bytes and a
             // wrong offset is visible.
             auto messages = raw_history(2'500'000, 2);
             messages.push_back(compressed([](BitWriter& w) {
                 // The distances come mostly in pairs, the last of one class and the first of the
                 // next, such as 31 and 32, where a wrong base or bit count would show. The
                 // lengths vary from 3 to 7.
                 for (std::uint32_t d :
                      {1u,      31u,      32u,      159u,     160u,     671u,    672u,   1695u,
                       1696u,   5791u,    5792u,    22175u,   22176u,   54943u,  54944u, 317087u,
                       317088u, 1365663u, 1365664u, 2414239u, 2414240u, 2499000u})
                     w.match(d, 3 + d % 5);
                 // Up to 256 these are the ends of length classes, such as 7 and 8. The lengths
                 // 1000 and 4096 exceed the distance of 777, so those matches also overlap
                 // themselves.
                 for (std::uint32_t len : {3u, 4u, 7u, 8u, 15u, 16u, 255u, 256u, 1000u, 4096u})
                     w.match(777, len);
             }));
             return messages;
         },
         std::nullopt},
        {"matches across the end of the history ring",
         [] {
             // The write position stops 10 bytes before the ring's end.
             auto messages = raw_history(2'499'990, 3);
             // The first match writes 10 bytes at the end of the ring and 30 at its start. The
             // second then stands at position 30 and reads from 70 bytes before the end. The
             // third, at position 230, reads the very slots it overwrites.
             messages.push_back(compressed([](BitWriter& w) {
                 w.match(30, 40);    // destination wraps
                 w.match(100, 200);  // source wraps
                 w.match(2'500'000, 3);
             }));
             return messages;
         },
         std::nullopt},
        {"the largest distance copies the oldest byte",
         [] {
             // More than the ring holds, so the write position has gone round to 100000 and the
             // oldest byte lies right there. A match at the full distance has to read each slot
             // before writing it.
             auto messages = raw_history(2'600'000, 4);
             messages.push_back(compressed([](BitWriter& w) {
                 w.match(2'500'000, 3);
                 w.match(2'500'000, 300);
             }));
             return messages;
         },
         std::nullopt},
        {"the largest match a segment holds",
         [] {
             return std::vector<Bytes>{compressed([](BitWriter& w) {
                 // The literal and the match together make 65535 bytes.
                 w.literal(9);
                 w.match(1, 65534);
             })};
         },
         std::nullopt},
        {"raw and compressed segments in one multipart message",
         [] {
             const Bytes raw = random_bytes(5000, 5);
             BitWriter w;
             // The match reaches back into the raw segment before it, so the history has to run on
             // between segments. Being longer than its distance, it repeats its own first 500
             // bytes at the end.
             w.match(2500, 3000);
             w.literal(1);
             return std::vector<Bytes>{zgfx_writer::multipart(
                 {zgfx_writer::raw_segment(raw), zgfx_writer::compressed_segment(w),
                  zgfx_writer::raw_segment(raw)},
                 5000 + 3001 + 5000)};
         },
         std::nullopt},
        {"an encoder's stream over several messages",
         [] {
             zgfx_writer::Encoder encoder;
             std::vector<Bytes> messages;
             Bytes text;
             // The lines repeat after every 37 rows, 841 bytes, which gives the encoder plenty to
             // match within a message; the same text is then sent four times.
             for (int i = 0; i < 4000; ++i) {
                 const std::string line = "row " + std::to_string(i % 37) + " of the picture; ";
                 text.insert(text.end(), line.begin(), line.end());
             }
             for (int m = 0; m < 4; ++m) messages.push_back(encoder.message(text, 30000));
             return messages;
         },
         std::nullopt},
        {"an unknown descriptor",
         [] {
             // The other messages start with 0xE0 for a single segment or 0xE1 for several; 0xE2
             // is neither.
             return std::vector<Bytes>{{0xE2, 0x04, 1}};
         },
         ZgfxErrorKind::Descriptor},
        {"an unknown compression type",
         [] {
             // The low four bits hold the compression type: 5 here, where the valid segments carry
             // 4.
             return std::vector<Bytes>{{0xE0, 0x25, 1, 2}};
         },
         ZgfxErrorKind::CompressionType},
        {"a multipart header cut short",
         [] {
             // A multipart header takes seven bytes: the descriptor, two for the segment count and
             // four for the size. This one has six.
             return std::vector<Bytes>{{0xE1, 0x01, 0x00, 0x05, 0x00, 0x00}};
         },
         ZgfxErrorKind::Truncated},
        {"a segment longer than the message",
         [] {
             Bytes m = zgfx_writer::multipart({zgfx_writer::raw_segment(Bytes(10, 7))}, 10);
             // The segment's length field still counts the byte removed here.
             m.pop_back();
             return std::vector<Bytes>{m};
         },
         ZgfxErrorKind::Truncated},
        {"segments short of the declared size",
         [] {
             return std::vector<Bytes>{
                 zgfx_writer::multipart({zgfx_writer::raw_segment(Bytes(10, 7))}, 11)};
         },
         ZgfxErrorKind::Declared},
        {"segments beyond the declared size",
         [] {
             return std::vector<Bytes>{zgfx_writer::multipart(
                 {zgfx_writer::raw_segment(Bytes(10, 7)), zgfx_writer::raw_segment(Bytes(10, 7))},
                 15)};
         },
         ZgfxErrorKind::Declared},
        {"a raw literal cut short",
         [] {
             return std::vector<Bytes>{compressed([](BitWriter& w) {
                 // A 0 bit opens a raw literal, which needs eight more bits; four follow.
                 w.bits(0, 1);
                 w.bits(5, 4);
             })};
         },
         ZgfxErrorKind::BitStream},
    };
}

// The parameter is an index into stream_cases(), so each test builds the messages of its own case
// only.
class ZgfxStreams : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ZgfxStreams, AgreeWithTheLibrarysDecoder) {
    const auto cases = stream_cases();
    const StreamCase& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    const auto messages = c.messages();
    // One decoder of each kind serves all messages of the case, because later messages refer to
    // the history that earlier ones left.
    Inflater ours;
    LibraryZgfx theirs;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The marker byte must survive in front. The returned count covers the new bytes only,
        // hence the sizes that differ by one below.
        Bytes out{0xAA};  // output is appended
        auto result = ours.decompress(messages[i], out);
        auto expected = theirs.decompress(messages[i]);
        // Only the last message may be expected to fail; those before it just build up history and
        // have to succeed on both sides.
        const bool last = i + 1 == messages.size();
        if (last && c.failure) {
            ASSERT_TRUE(result.is_err());
            EXPECT_EQ(result.error().kind, *c.failure) << result.error().text();
            EXPECT_FALSE(expected.has_value()) << "the library's decoder accepted it";
            continue;
        }
        ASSERT_TRUE(result.is_ok()) << "message " << i << ": " << result.error().text();
        ASSERT_TRUE(expected.has_value()) << "the library's decoder refused message " << i;
        EXPECT_EQ(*result, expected->size());
        ASSERT_EQ(out.size(), expected->size() + 1);
        EXPECT_EQ(out[0], 0xAA);
        EXPECT_TRUE(std::equal(expected->begin(), expected->end(), out.begin() + 1))
            << "message " << i << " differs";
    }
}

// Googletest wants parameter names unique and free of spaces and punctuation, so the words are
// joined with capitals: "fixed and raw literals" becomes FixedAndRawLiterals.
std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name;
    bool upper = true;
    // The vector is a temporary that is gone once c is set. The pointer stays good because the
    // names are string literals.
    for (const char* c = stream_cases()[info.param].name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// The range is taken from the table's size, so a case added there becomes a test without a change
// here.
INSTANTIATE_TEST_SUITE_P(Table, ZgfxStreams,
                         ::testing::Range<std::size_t>(0, stream_cases().size()), case_name);

// What this inflater alone defines: its limits, its error texts and the
// streams the library's decoder reads differently.
struct OwnCase {
    const char* name;
    Bytes message;
    runtime::Result<std::size_t, ZgfxError> expected;
};

TEST(Zgfx, LimitsAndMalformedStreams) {
    // The two numbers are the error's value and its limit; kinds that carry neither keep the
    // zeros.
    const auto err = [](ZgfxErrorKind kind, std::uint64_t v = 0, std::uint64_t l = 0) {
        return runtime::Result<std::size_t, ZgfxError>(runtime::Err{ZgfxError{kind, v, l}});
    };
    std::vector<OwnCase> cases;
    cases.push_back({"an empty message", {}, err(ZgfxErrorKind::Empty)});
    cases.push_back({"a descriptor without a segment", {0xE0}, err(ZgfxErrorKind::Truncated)});
    cases.push_back({"an empty raw segment", {0xE0, 0x04}, std::size_t{0}});
    // The last byte of a compressed segment counts the unused bits before it. Zero with no data is
    // a valid empty stream, while the 3 in the next case claims bits that do not exist.
    cases.push_back({"an empty compressed stream", {0xE0, 0x24, 0x00}, std::size_t{0}});
    cases.push_back({"more unused bits than the stream has",
                     {0xE0, 0x24, 0x03},
                     err(ZgfxErrorKind::BitStream)});
    cases.push_back({"no segments and nothing declared", {0xE1, 0, 0, 0, 0, 0, 0}, std::size_t{0}});
    cases.push_back({"no segments but a byte declared",
                     {0xE1, 0, 0, 1, 0, 0, 0},
                     err(ZgfxErrorKind::Declared, 0, 1)});
    cases.push_back({"the unassigned prefix 10000",
                     compressed([](BitWriter& w) { w.prefix("100001111"); }),
                     err(ZgfxErrorKind::BitStream)});
    cases.push_back({"the 25-bit match prefix", compressed([](BitWriter& w) {
                         w.prefix("101111111");
                         w.bits(0, 25);
                         w.bits(0, 1);
                     }),
                     err(ZgfxErrorKind::BitStream)});
    cases.push_back({"a distance beyond the history", compressed([](BitWriter& w) {
                         // This class starts at 2414240 and has 21 extra bits, so it can express
                         // more than the ring holds. Extra bits of 85761 give 2500001, one past
                         // the largest distance allowed.
                         w.prefix("10111101");
                         w.bits(2'500'001 - 2414240, 21);
                         w.bits(0, 1);
                     }),
                     err(ZgfxErrorKind::Distance, 2'500'001)});
    cases.push_back({"a distance of a longer class", compressed([](BitWriter& w) {
                         // The class after the last one starts at 2414240 + 2^21 = 4511392, so
                         // even its smallest distance lies beyond the history.
                         w.prefix("101111100");
                         w.bits(0, 22);
                         w.bits(0, 1);
                     }),
                     err(ZgfxErrorKind::Distance, 4511392)});
    cases.push_back({"26 ones in a match length", compressed([](BitWriter& w) {
                         w.prefix("10001");
                         w.bits(1, 5);
                         w.bits((1u << 26) - 1, 26);
                         // Bits enough to go on with, so that the run of ones itself is refused
                         // and not a stream that ends too early.
                         w.bits(0, 30);
                     }),
                     err(ZgfxErrorKind::Length)});
    cases.push_back({"a match length cut short", compressed([](BitWriter& w) {
                         w.prefix("10001");
                         w.bits(1, 5);
                         // Two ones and a zero select lengths 8 to 15, which take three more bits;
                         // only one follows.
                         w.bits(0b110, 3);
                         w.bits(1, 1);
                     }),
                     err(ZgfxErrorKind::BitStream)});
    cases.push_back({"unencoded bytes past the stream",
                     [] {
                         BitWriter w;
                         w.prefix("10001");
                         // A distance of 0 marks unencoded bytes and not a match. The 15-bit count
                         // asks for four of them, and the stream ends before that many.
                         w.bits(0, 5);
                         w.bits(4, 15);
                         w.bits(0, 3);
                         w.bits(0xABCD, 16);
                         return zgfx_writer::single(zgfx_writer::compressed_segment(w));
                     }(),
                     err(ZgfxErrorKind::BitStream)});
    cases.push_back({"a match longer than a segment may produce", compressed([](BitWriter& w) {
                         w.literal(1);
                         // With the literal this would make 67108870 bytes against a limit of
                         // 67108864. The error reports the total the match would have reached.
                         w.match(1, (1u << 26) + 5);
                     }),
                     err(ZgfxErrorKind::Budget, 1 + (1u << 26) + 5, 0x4000000)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh inflater for each case, so no history or failure carries over from the one
        // before.
        Inflater inflater;
        Bytes out;
        auto got = inflater.decompress(c.message, out);
        // The outcome has to agree before either result is opened, since only one of value and
        // error is there to read.
        ASSERT_EQ(got.is_ok(), c.expected.is_ok()) << (got.is_err() ? got.error().text() : "ok");
        if (got.is_ok()) {
            EXPECT_EQ(*got, *c.expected);
            EXPECT_EQ(out.size(), *got);
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << got.error().text();
        }
    }
}

TEST(Zgfx, ARawSegmentOverTheSegmentLimitFailsThoughTheMessageHasRoom) {
    Inflater inflater;
    // Two header bytes and a payload of 67108865, one more than a segment may produce.
    Bytes message(2 + 0x4000001, 1);
    message[0] = 0xE0;
    message[1] = 0x04;
    Bytes out;
    auto got = inflater.decompress(message, out);
    ASSERT_TRUE(got.is_err());
    EXPECT_EQ(got.error(), (ZgfxError{ZgfxErrorKind::Budget, 0x4000001, 0x4000000}));
    // The raw segment is refused as a whole, with none of its bytes put out.
    EXPECT_TRUE(out.empty());
}

TEST(Zgfx, TheBudgetGivenBoundsOneSegment) {
    Inflater inflater;
    Bytes out;
    // Eleven raw bytes against a budget of ten: none is copied, as the output checked further down
    // holds sevens only.
    auto raw = inflater.segment(zgfx_writer::raw_segment(Bytes(11, 1)), out, 10);
    ASSERT_TRUE(raw.is_err());
    EXPECT_EQ(raw.error(), (ZgfxError{ZgfxErrorKind::Budget, 11, 10}));
    BitWriter w;
    for (int i = 0; i < 12; ++i) w.literal(7);
    auto tokens = inflater.segment(zgfx_writer::compressed_segment(w), out, 10);
    ASSERT_TRUE(tokens.is_err());
    // Ten literals fit and the eleventh fails, so the total reported is 11 although twelve were
    // written.
    EXPECT_EQ(tokens.error(), (ZgfxError{ZgfxErrorKind::Budget, 11, 10}));
    // What was produced before the failure stays in the output and the
    // history: a match in the next message finds it.
    EXPECT_EQ(out, Bytes(10, 7));
    BitWriter next;
    next.match(5, 3);
    // The budget counts what this segment produces and not what out already holds: three more
    // bytes are allowed though ten are there. It also shows that the inflater goes on working
    // after a failed segment.
    ASSERT_TRUE(inflater.segment(zgfx_writer::compressed_segment(next), out, 10).is_ok());
    EXPECT_EQ(out, Bytes(13, 7));
}

TEST(Zgfx, AHugeRawSegmentLeavesOnlyItsTailInTheHistory) {
    Inflater inflater;
    // About half a million bytes more than the ring holds, so the first 500123 must no longer be
    // reachable.
    Bytes big = random_bytes(3'000'123, 9);
    Bytes out;
    ASSERT_TRUE(inflater.segment(zgfx_writer::raw_segment(big), out, 1u << 26).is_ok());
    BitWriter w;
    w.match(2'500'000, 5);
    // Checks the newest end of the history as well: it repeats the last byte just written three
    // times.
    w.match(1, 3);
    // Clearing the output takes nothing from the matches, which read the inflater's own history.
    out.clear();
    ASSERT_TRUE(inflater.segment(zgfx_writer::compressed_segment(w), out, 100).is_ok());
    const std::size_t oldest = big.size() - 2'500'000;
    Bytes expected(big.begin() + static_cast<std::ptrdiff_t>(oldest),
                   big.begin() + static_cast<std::ptrdiff_t>(oldest) + 5);
    for (int i = 0; i < 3; ++i) expected.push_back(expected.back());
    EXPECT_EQ(out, expected);
}

TEST(Zgfx, ErrorTexts) {
    // Fields left out are zero. The descriptor and the compression type print as two hex digits,
    // the distances and byte counts as decimals, and for a budget or a declared size the actual
    // count comes before the allowed or declared one.
    const std::pair<ZgfxError, const char*> cases[] = {
        {{ZgfxErrorKind::Empty}, "ZGFX: empty message"},
        {{ZgfxErrorKind::Truncated}, "ZGFX: message cut short"},
        {{ZgfxErrorKind::Descriptor, 0xE2}, "ZGFX: unknown descriptor 0xe2"},
        {{ZgfxErrorKind::CompressionType, 0x05}, "ZGFX: unknown compression type 0x05"},
        {{ZgfxErrorKind::BitStream}, "ZGFX: malformed bit stream"},
        {{ZgfxErrorKind::Distance, 2500001}, "ZGFX: match distance 2500001 beyond the history"},
        {{ZgfxErrorKind::Length}, "ZGFX: match length beyond any budget"},
        {{ZgfxErrorKind::Budget, 11, 10}, "ZGFX: 11 bytes inflated, 10 allowed"},
        {{ZgfxErrorKind::Declared, 10, 11}, "ZGFX: 10 bytes inflated, 11 declared"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
