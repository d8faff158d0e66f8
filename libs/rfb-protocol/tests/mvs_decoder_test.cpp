// MultiVariant streams end to end: payload headers, run headers, every cell
// kind of intra and inter updates, end markers, errors, and resumption
// between cells. Streams come from the test encoder; expected pixels from
// the reference arithmetic.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "rfb_protocol/mvs.hpp"
#include "rfb_protocol_testing/mvs_encoder.hpp"
#include "rfb_protocol_testing/mvs_harness.hpp"
#include "rfb_protocol_testing/mvs_reference.hpp"

namespace {

using namespace rfb_protocol::mvs;
using mvs_test::BitWriter;
using mvs_test::DctCell;
using mvs_test::DecodeRun;
using mvs_test::Framebuffer;
using mvs_test::InterCell;
using mvs_test::IntraCell;
using mvs_test::Ycc;
using rfb_protocol::ProtocolError;
using rfb_protocol::ProtocolErrorKind;
using Bytes = std::vector<std::uint8_t>;
using Kind = MvsTileOp::Kind;
using Pixels = std::array<std::uint8_t, 256>;

// ---- cell shorthands ----

IntraCell kind(std::uint8_t k) {
    IntraCell c;
    c.kind = k;
    return c;
}
IntraCell white() {
    return kind(0);
}
IntraCell copy_prev() {
    return kind(1);
}
IntraCell copy_above() {
    return kind(2);
}
// A set bit is a white pixel and a clear bit a black one, with the highest bit leftmost: 0x81
// gives a row that is white at both ends and black for the six pixels between.
IntraCell bw(std::array<std::uint8_t, 8> rows) {
    IntraCell c = kind(3);
    c.rows = rows;
    return c;
}
// Set bits take the first colour and clear bits the second. Kind 4 also covers the one-colour
// cells, so two_colours is what tells the two forms apart.
IntraCell two(Ycc a, Ycc b, std::array<std::uint8_t, 8> rows) {
    IntraCell c = kind(4);
    c.two_colours = true;
    c.first = a;
    c.second = b;
    c.rows = rows;
    return c;
}
// The colours stay empty because reuse stands for the pair the decoder already holds: that of the
// last two-colour cell of the same intra update, or the starting pair if there was none.
IntraCell two_reuse(std::array<std::uint8_t, 8> rows) {
    IntraCell c = two({}, {}, rows);
    c.reuse = true;
    return c;
}
IntraCell solid(Ycc a) {
    IntraCell c = kind(4);
    c.first = a;
    return c;
}
// Stands for the last solid colour of the same update, black before the first. It is held apart
// from the two-colour pair: at the start of an update this cell draws black, while two_reuse draws
// with white and a second tone.
IntraCell solid_reuse() {
    IntraCell c = kind(4);
    c.reuse = true;
    return c;
}
IntraCell dct(DctCell d) {
    IntraCell c = kind(5);
    c.dct = d;
    return c;
}
// Entries are numbered from 1 to 64999. Naming one that was never stored is no error: the cell
// comes out as Unchanged.
IntraCell cache(std::uint16_t n) {
    IntraCell c = kind(6);
    c.entry = n;
    return c;
}
// Refers to the entry after the last one rendered. A lookup that finds nothing does not move that
// position.
IntraCell cache_next() {
    return kind(7);
}

// The entry number matters for CacheEntry; the other operations leave it at 0. A Refine cell is
// not complete yet when it leaves here: the caller still has to set its record and its refinement
// before encoding it.
InterCell inter(InterCell::Op op, std::uint16_t entry = 0) {
    InterCell c;
    c.op = op;
    c.entry = entry;
    return c;
}

// The default options have to go on meaning thresholds 10 and 20:
// QuantisationUpdateAppliesToLaterUpdates encodes with the defaults and works out its expected
// block from the literal 10 and 20.
Bytes intra(const std::vector<IntraCell>& cells, mvs_test::IntraOptions o = {}) {
    return mvs_test::encode_intra(cells, o);
}
Bytes inter_payload(const std::vector<InterCell>& cells, mvs_test::InterOptions o = {}) {
    return mvs_test::encode_inter(cells, o);
}

// An intra payload from bit strings (the run-header string without the
// unused first bit).
Bytes raw_intra(const char* runs, const char* data, std::uint8_t t1 = 10, std::uint8_t t2 = 20) {
    // Characters other than 0 and 1 are skipped, so spaces can group the bits. In the run string
    // three bits give the cell kind and the next says whether a length follows: "011 0" is one
    // cell of kind 3, "101 0" one cell of kind 5.
    BitWriter r, d;
    r.bit(false);
    for (const char* p = runs; *p; ++p)
        if (*p == '0' || *p == '1') r.bit(*p == '1');
    for (const char* p = data; *p; ++p)
        if (*p == '0' || *p == '1') d.bit(*p == '1');
    // The offset of the cell data from the start of the payload, sent high byte first: six fixed
    // bytes, then the run headers. "011 0" with the unused bit makes five bits, so one byte, and h
    // is 7. The Errors test shows that an offset of 5, or one equal to the payload size, is
    // refused.
    const std::size_t h = 6 + r.bytes().size();
    Bytes out = {0, t1, t2, 0, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    out.insert(out.end(), r.bytes().begin(), r.bytes().end());
    out.insert(out.end(), d.bytes().begin(), d.bytes().end());
    return out;
}
// There is no unused leading bit and no stream offset here: the cell codes start right after the
// type byte 1 and the two bytes q1 and q2.
Bytes raw_inter(const char* bits, std::uint8_t q1 = 64, std::uint8_t q2 = 64) {
    BitWriter w;
    for (const char* p = bits; *p; ++p)
        if (*p == '0' || *p == '1') w.bit(*p == '1');
    Bytes out = {1, q1, q2};
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    return out;
}

// The tests compare whole operations, so the source has to stay 0,0 for kinds other than Copy. For
// a Copy, rect is the destination and sx, sy the top left corner of the source, both in
// framebuffer coordinates.
MvsTileOp op(Kind k, MvsRect r = {}, std::uint16_t sx = 0, std::uint16_t sy = 0) {
    MvsTileOp o;
    o.kind = k;
    o.rect = r;
    o.src_x = sx;
    o.src_y = sy;
    return o;
}

std::string describe(const DecodeRun& run) {
    std::string s;
    for (const auto& o : run.ops)
        s += "[" + std::to_string(int(o.kind)) + " " + std::to_string(o.rect.x) + "," +
             std::to_string(o.rect.y) + " " + std::to_string(o.rect.width) + "x" +
             std::to_string(o.rect.height) + " from " + std::to_string(o.src_x) + "," +
             std::to_string(o.src_y) + "]";
    if (run.error) s += " error: " + run.error->text();
    return s;
}

// Decodes earlier payloads (each must succeed) and then the one under test.
DecodeRun decode_after(MvsDecoder& dec, Framebuffer& fb, MvsRect rect,
                       const std::vector<Bytes>& before, const Bytes& payload) {
    // Earlier payloads cover the whole framebuffer, whatever rectangle is under test. The check is
    // EXPECT because gtest's fatal assertions need a function returning void. The casts keep 16
    // bits, so a width of 65544 would turn into 8; the case of that width has no earlier payloads.
    for (const Bytes& b : before) {
        auto r = mvs_test::decode(
            dec, fb,
            {0, 0, static_cast<std::uint16_t>(fb.width), static_cast<std::uint16_t>(fb.height)}, b);
        EXPECT_TRUE(r.ok()) << describe(r);
    }
    return mvs_test::decode(dec, fb, rect, payload);
}

// Width and height must fit 16 bits; a larger framebuffer needs its rectangle written out by hand.
MvsRect full(const Framebuffer& fb) {
    return {0, 0, static_cast<std::uint16_t>(fb.width), static_cast<std::uint16_t>(fb.height)};
}

// Type byte 2, then filler for the tables. The accepted length is 129, one type byte and two
// tables of 64; the Errors test tries one byte less and one more. n must be at least 1, since the
// first byte is written without a check.
Bytes quant_bytes(std::size_t n) {
    Bytes b(n, 3);
    b[0] = 2;
    return b;
}

// ---- errors ----

struct ErrorCase {
    const char* name;
    // Also decides how the case is run: a width of 8001 or a height of 8000 is replaced by 8 when
    // the framebuffer is allocated, and the width 8001 sends the case straight to begin().
    std::uint32_t fb_w, fb_h;
    MvsRect rect;
    // Payloads that must decode without error first, to leave the records the case needs.
    std::vector<Bytes> before;
    Bytes payload;
    // Compared as a whole, so a case also fails when the right kind of error comes with another
    // text.
    ProtocolError error;
};

TEST(MvsStream, Errors) {
    const auto bad = ProtocolError::malformed;
    // A DCT cell with a luma coefficient leaves a record that can be refined. Without it the
    // Huffman case would stop earlier, at "refinement without coefficients", and never reach the
    // code table.
    DctCell keep;
    keep.keep_chroma = true;
    keep.levels[1] = 4;
    // Some cases turn on exact sizes. The cut-off inter marker is 2 + 16 = 18 bits in three bytes,
    // so six bits are left where a third marker byte is due, and the bitstream error comes before
    // any marker comparison. 8001 x 8000 pixels are 1001 x 1000 cells, 1,001,000 records. From x
    // 65528 the second cell would start at 65536, one more than 16 bits hold.
    const ErrorCase cases[] = {
        {"empty payload", 8, 8, {0, 0, 8, 8}, {}, {}, bad("empty MultiVariant payload")},
        {"intra header of 6 bytes",
         8,
         8,
         {0, 0, 8, 8},
         {},
         {0, 1, 2, 0, 0, 6},
         bad("MultiVariant intra header")},
        {"stream offset 5",
         8,
         8,
         {0, 0, 8, 8},
         {},
         {0, 0, 0, 0, 0, 5, 0, 0x6D},
         bad("MultiVariant stream offset")},
        {"stream offset at the end",
         8,
         8,
         {0, 0, 8, 8},
         {},
         {0, 0, 0, 0, 0, 8, 0, 0},
         bad("MultiVariant stream offset")},
        {"inter header of 3 bytes",
         8,
         8,
         {0, 0, 8, 8},
         {},
         {1, 64, 64},
         bad("MultiVariant inter header")},
        {"quantisation update of 128",
         8,
         8,
         {0, 0, 8, 8},
         {},
         quant_bytes(128),
         bad("MultiVariant quantization update length")},
        {"quantisation update of 130",
         8,
         8,
         {0, 0, 8, 8},
         {},
         quant_bytes(130),
         bad("MultiVariant quantization update length")},
        {"update type 3",
         8,
         8,
         {0, 0, 8, 8},
         {},
         {3, 0, 0, 0, 0, 0, 0, 0},
         bad("MultiVariant update type")},
        {"intra end marker",
         8,
         8,
         {0, 0, 8, 8},
         {},
         intra({white()}, {.marker = 0x6E}),
         bad("MultiVariant intra end marker")},
        {"intra end marker cut off",
         8,
         8,
         {0, 0, 8, 8},
         {},
         raw_intra("011 0", "11111111"),
         bad("MultiVariant bitstream")},
        {"black-and-white cell cut off",
         8,
         8,
         {0, 0, 8, 8},
         {},
         raw_intra("011 0", "00000000 10101010"),
         bad("MultiVariant bitstream")},
        {"upper-tile copy in the top row",
         16,
         16,
         {0, 0, 16, 16},
         {},
         intra({copy_above()}),
         bad("MultiVariant upper-tile copy")},
        {"unary value of 40 ones",
         8,
         8,
         {0, 0, 8, 8},
         {},
         raw_intra("101 0", "010 1111111111 1111111111 1111111111 1111111111 0"),
         bad("MultiVariant unary value")},
        {"inter end marker",
         8,
         8,
         {0, 0, 8, 8},
         {},
         inter_payload({inter(InterCell::Op::Unchanged)}, {.marker = {0x6D, 0x76, 0x74}}),
         bad("MultiVariant end marker")},
        {"inter end marker cut off",
         8,
         8,
         {0, 0, 8, 8},
         {},
         raw_inter("00 01101101 01110110"),
         bad("MultiVariant bitstream")},
        {"refinement without coefficients",
         8,
         8,
         {0, 0, 8, 8},
         {},
         raw_inter("01 000000 0 1010"),
         bad("MultiVariant refinement without coefficients")},
        {"refinement of a non-DCT cell",
         8,
         8,
         {0, 0, 8, 8},
         {intra({white()})},
         raw_inter("01 000000 0 1010"),
         bad("MultiVariant refinement without coefficients")},
        {"Huffman code",
         8,
         8,
         {0, 0, 8, 8},
         {intra({dct(keep)})},
         raw_inter("01 000000 0 1111111111111111 1111"),
         bad("MultiVariant Huffman code")},
        {"tile index outside the records",
         8,
         8,
         {0, 8, 8, 8},
         {},
         intra({white()}),
         bad("MultiVariant tile index")},
        {"tile records",
         8001,
         8000,
         {0, 0, 8, 8},
         {},
         intra({white()}),
         ProtocolError::limit("MultiVariant tile records")},
        {"cell coordinate beyond 16 bits",
         65544,
         8,
         {65528, 0, 16, 8},
         {},
         intra({white(), white()}),
         ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)},
    };
    for (const ErrorCase& c : cases) {
        MvsDecoder dec;
        Framebuffer fb(c.fb_w == 8001 ? 8 : c.fb_w, c.fb_h == 8000 ? 8 : c.fb_h);
        DecodeRun run;
        // The three decoder calls are made by hand in the order they depend on: reserve the
        // payload, append its bytes, then begin. The refusal comes from begin, which gets the full
        // size as plain numbers, before any cell is decoded.
        if (c.fb_w == 8001) {
            // No framebuffer of that size is needed to be refused.
            ASSERT_TRUE(dec.prepare_payload(c.payload.size()));
            dec.append_payload(c.payload);
            auto st = dec.begin(c.rect, c.fb_w, c.fb_h);
            ASSERT_FALSE(st) << c.name;
            run.error = st.error();
        } else {
            run = decode_after(dec, fb, c.rect, c.before, c.payload);
        }
        // Fatal, because the next line dereferences the error.
        ASSERT_TRUE(run.error.has_value()) << c.name << ": " << describe(run);
        EXPECT_EQ(*run.error, c.error) << c.name << ": got " << run.error->text();
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro when building with the address sanitizer; Clang is asked through
// __has_feature below. That query sits in a nested #if because a preprocessor without
// __has_feature could not parse the call, even behind a defined() test on the same line.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(MvsStream, PayloadMemoryIsRefused) {
    // The sanitizer's allocator aborts on impossible sizes instead of failing.
    if (kAddressSanitizer) GTEST_SKIP() << "allocation failure is fatal under AddressSanitizer";
    MvsDecoder dec;
    // 2^62 bytes is more than an allocator can supply, so this takes the path of a failed
    // allocation. It has to come back as a limit error in the result, not as an exception.
    auto r = dec.prepare_payload(std::uint64_t{1} << 62);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::limit("MultiVariant payload"));
    // The decoder stays usable.
    Framebuffer fb(8, 8);
    EXPECT_TRUE(mvs_test::decode(dec, fb, full(fb), intra({white()})).ok());
}

// ---- ops ----

struct OpsCase {
    const char* name;
    std::uint32_t fb_w, fb_h;
    MvsRect rect;
    // Decoded first, over the whole framebuffer; their operations are not compared, but the
    // records they leave decide what a Repeat does.
    std::vector<Bytes> before;
    Bytes payload;
    // The complete list in order, including the End that closes an update, even one with an empty
    // rectangle or one that draws nothing.
    std::vector<MvsTileOp> ops;
};

TEST(MvsStream, Ops) {
    DctCell plain;
    plain.d_y = -3;
    const auto end = op(Kind::End);
    // Cells are laid out from the rectangle's own corner, not from a grid on the framebuffer. For
    // {3, 2, 13, 9} they start at x 3 and 11 and at y 2 and 10, and the last column and row shrink
    // to 5 and 1 pixels. A copy takes the clipped size of its destination: the cell at 11,10
    // copies 5 x 1 pixels from 3,10.
    const OpsCase cases[] = {
        {"white", 8, 8, {0, 0, 8, 8}, {}, intra({white()}), {op(Kind::Write, {0, 0, 8, 8}), end}},
        {"copy of the previous cell at the first cell copies onto itself",
         16,
         8,
         {8, 0, 8, 8},
         {},
         intra({copy_prev()}),
         {op(Kind::Copy, {8, 0, 8, 8}, 8, 0), end}},
        {"copy of the previous cell",
         24,
         8,
         {0, 0, 24, 8},
         {},
         intra({white(), copy_prev(), copy_prev()}),
         {op(Kind::Write, {0, 0, 8, 8}), op(Kind::Copy, {8, 0, 8, 8}, 0, 0),
          op(Kind::Copy, {16, 0, 8, 8}, 8, 0), end}},
        {"copy of the previous cell across a row",
         8,
         16,
         {0, 0, 8, 16},
         {},
         intra({white(), copy_prev()}),
         {op(Kind::Write, {0, 0, 8, 8}), op(Kind::Copy, {0, 8, 8, 8}, 0, 0), end}},
        {"copy of the cell above",
         8,
         16,
         {0, 0, 8, 16},
         {},
         intra({white(), copy_above()}),
         {op(Kind::Write, {0, 0, 8, 8}), op(Kind::Copy, {0, 8, 8, 8}, 0, 0), end}},
        {"copy of the cell above a lower rectangle",
         16,
         16,
         {8, 8, 8, 8},
         {},
         intra({copy_above()}),
         {op(Kind::Copy, {8, 8, 8, 8}, 8, 0), end}},
        {"partial cells",
         12,
         10,
         {0, 0, 12, 10},
         {},
         intra({white(), white(), white(), white()}),
         {op(Kind::Write, {0, 0, 8, 8}), op(Kind::Write, {8, 0, 4, 8}),
          op(Kind::Write, {0, 8, 8, 2}), op(Kind::Write, {8, 8, 4, 2}), end}},
        {"unaligned rectangle",
         24,
         16,
         {3, 2, 13, 9},
         {},
         intra({white(), dct(plain), white(), copy_prev()}),
         {op(Kind::Write, {3, 2, 8, 8}), op(Kind::Render, {11, 2, 5, 8}),
          op(Kind::Write, {3, 10, 8, 1}), op(Kind::Copy, {11, 10, 5, 1}, 3, 10), end}},
        {"cache entries absent",
         16,
         8,
         {0, 0, 16, 8},
         {},
         intra({cache(5), cache_next()}),
         {op(Kind::Unchanged, {0, 0, 8, 8}), op(Kind::Unchanged, {8, 0, 8, 8}), end}},
        {"DCT cell",
         8,
         8,
         {0, 0, 8, 8},
         {},
         intra({dct(plain)}),
         {op(Kind::Render, {0, 0, 8, 8}), end}},
        {"empty rectangle", 8, 8, {0, 0, 0, 8}, {}, intra({}), {end}},
        {"empty inter rectangle", 8, 8, {0, 0, 8, 0}, {}, inter_payload({}), {end}},
        {"quantisation update draws nothing", 8, 8, {0, 0, 8, 8}, {}, quant_bytes(129), {end}},
        {"inter: unchanged and repeated copy",
         16,
         8,
         {0, 0, 16, 8},
         {intra({white(), copy_prev()})},
         inter_payload({inter(InterCell::Op::Unchanged), inter(InterCell::Op::Repeat)}),
         {op(Kind::Unchanged, {0, 0, 8, 8}), op(Kind::Copy, {8, 0, 8, 8}, 0, 0), end}},
        {"inter: repeat of a copy whose source was rewritten",
         16,
         8,
         {0, 0, 16, 8},
         {
             intra({white(), copy_prev()}),
             intra({white(), white()}, {}),
         },
         inter_payload({inter(InterCell::Op::Repeat), inter(InterCell::Op::Repeat)}),
         {op(Kind::Unchanged, {0, 0, 8, 8}), op(Kind::Unchanged, {8, 0, 8, 8}), end}},
        {"inter: cache references to absent entries",
         16,
         8,
         {0, 0, 16, 8},
         {},
         inter_payload({inter(InterCell::Op::CacheNext), inter(InterCell::Op::CacheEntry, 7)}),
         {op(Kind::Unchanged, {0, 0, 8, 8}), op(Kind::Unchanged, {8, 0, 8, 8}), end}},
    };
    for (const OpsCase& c : cases) {
        MvsDecoder dec;
        Framebuffer fb(c.fb_w, c.fb_h);
        const DecodeRun run = decode_after(dec, fb, c.rect, c.before, c.payload);
        ASSERT_TRUE(run.ok()) << c.name << ": " << describe(run);
        EXPECT_EQ(run.ops, c.ops) << c.name << ": " << describe(run);
    }
}

TEST(MvsStream, RepeatCopyNeedsTheSourceOfTheSameUpdate) {
    // A second intra update rewrites only the copy's source cell: the
    // repeat no longer applies. Rewriting only the copy cell with a new copy
    // makes it apply again.
    MvsDecoder dec;
    Framebuffer fb(16, 8);
    // Both cells are stamped with update counter 1, and the second is tagged as a copy of the
    // first. The next intra update covers cell 0 alone and moves its counter to 2, so source and
    // copy no longer match.
    ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb), intra({white(), copy_prev()})).ok());
    ASSERT_TRUE(mvs_test::decode(dec, fb, {0, 0, 8, 8}, intra({white()})).ok());
    const auto repeat =
        inter_payload({inter(InterCell::Op::Unchanged), inter(InterCell::Op::Repeat)});
    auto run = mvs_test::decode(dec, fb, full(fb), repeat);
    // Fatal, since ops[1] is read next.
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.ops[1].kind, Kind::Unchanged);
    // The inter update left the records as they were: the refused repeat neither clears the copy
    // tag nor brings the counter of cell 1 up to date.
    EXPECT_EQ(dec.records()[0].update_counter, 2u);
    EXPECT_EQ(dec.records()[1].update_counter, 1u);
    EXPECT_EQ(dec.records()[1].copy_tag, 1);
    // Copy-above reaching a rewritten row: same rule.
    ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb), intra({white(), copy_prev()})).ok());
    // The full-width intra update gave both cells the same counter again, so the very payload that
    // was refused above now draws the copy.
    run = mvs_test::decode(dec, fb, full(fb), repeat);
    EXPECT_EQ(run.ops[1], op(Kind::Copy, {8, 0, 8, 8}, 0, 0));
}

TEST(MvsStream, RunLengths) {
    // n = 15 then 0x81, 0x02: (1 + 128 x 2) + 17 = 274 cells.
    {
        MvsDecoder dec;
        Framebuffer fb(274 * 8, 8);
        const Bytes p = intra(std::vector<IntraCell>(274, white()));
        // The run header as it must appear on the wire: unused bit, kind 0 in three bits, a 1 for
        // "length follows", 15 as the escape, then the varint with its low seven bits first. That
        // is 25 bits, so four bytes are compared, starting after the six fixed header bytes.
        BitWriter expect;
        expect.bit(false);
        expect.put(0, 3);
        expect.bit(true);
        expect.put(15, 4);
        expect.put(0x81, 8);
        expect.put(0x02, 8);
        ASSERT_GE(p.size(), 6 + expect.bytes().size());
        EXPECT_TRUE(std::equal(expect.bytes().begin(), expect.bytes().end(), p.begin() + 6));
        const auto run = mvs_test::decode(dec, fb, full(fb), p);
        ASSERT_TRUE(run.ok()) << describe(run);
        // 274 writes and the End.
        EXPECT_EQ(run.ops.size(), 275u);
    }
    // Runs of every length class, mixed, and one of three varint bytes.
    for (std::uint32_t cells : {1u, 2u, 16u, 17u, 144u, 145u, 16400u, 16401u, 16512u}) {
        MvsDecoder dec;
        Framebuffer fb(129 * 8, 128 * 8);
        // 129 x 128 cells are 16512. The white run comes first and the rest is filled with
        // black-and-white cells; for 16512 the resize adds nothing and the whole picture is one
        // run.
        std::vector<IntraCell> list(cells, white());
        list.resize(16512, bw({0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}));
        const auto run = mvs_test::decode(dec, fb, full(fb), intra(list));
        ASSERT_TRUE(run.ok()) << cells << ": " << (run.error ? run.error->text() : "");
        ASSERT_EQ(run.ops.size(), 16513u);
        // The filler cells are black in their odd rows, so pixel row 1 tells them from white. The
        // last pixel row of the picture is row 7 of its cell, odd as well, and is white only when
        // the white run reaches the end.
        EXPECT_EQ(fb.at(0, 1)[0], 0xFF);
        EXPECT_EQ(fb.at(129 * 8 - 1, 128 * 8 - 1)[0], cells == 16512 ? 0xFF : 0x00) << cells;
    }
}

// ---- pixels ----

std::array<std::uint8_t, 4> ycc_model(Ycc c) {
    // The chroma values come in steps of 4 around a neutral 32, and the factors are fixed point
    // with 16 fraction bits, 32768 rounding to nearest. The result is in the order blue, green,
    // red, alpha. For {200, 10, 50}, cb is -88 and cr is 72: blue is 200 - 156 = 44, green 200 -
    // 21 = 179, and red 200 + 101 = 301, clamped to 255.
    const int y = c.y, cb = 4 * c.u - 128, cr = 4 * c.v - 128;
    auto cl = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    return {cl(y + ((116130 * cb + 32768) >> 16)),
            cl(y + ((-22554 * cb - 46802 * cr + 32768) >> 16)),
            cl(y + ((91881 * cr + 32768) >> 16)), 255};
}

Pixels two_level(std::array<std::uint8_t, 8> rows, std::array<std::uint8_t, 4> on,
                 std::array<std::uint8_t, 4> off) {
    // A cell is 8 rows of 32 bytes, four bytes to a pixel, the highest bit of each row byte being
    // the leftmost pixel.
    Pixels p{};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const auto& px = (rows[r] >> (7 - c)) & 1 ? on : off;
            std::copy(px.begin(), px.end(), p.begin() + r * 32 + c * 4);
        }
    return p;
}
Pixels flat(std::array<std::uint8_t, 4> px) {
    return two_level({}, px, px);
}

constexpr std::array<std::uint8_t, 4> kWhite = {255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kBlack = {0, 0, 0, 255};

TEST(MvsPixels, NonDctCells) {
    const std::array<std::uint8_t, 8> r1 = {0xFF, 0x00, 0xAA, 0x55, 0xF0, 0x0F, 0xFF, 0x81};
    const std::array<std::uint8_t, 8> r2 = {0x01, 0x80, 0xFF, 0xFF, 0x3C, 0x42, 0x00, 0xFF};
    const Ycc a{200, 10, 50}, b{30, 60, 5}, s{90, 33, 20};
    MvsDecoder dec;
    Framebuffer fb(32, 24);
    // The first two cells reuse colours before any were sent and so show the starting values. Cell
    // 5 then reuses the pair from cell 4, and cell 7 the solid colour from cell 6.
    const auto run =
        mvs_test::decode(dec, fb, full(fb),
                         intra({solid_reuse(), two_reuse(r1), white(), bw(r1),          //
                                two(a, b, r2), two_reuse(r1), solid(s), solid_reuse(),  //
                                copy_prev(), copy_above(), bw(r2), copy_prev()}));
    ASSERT_TRUE(run.ok()) << describe(run);
    const std::array<std::uint8_t, 4> c1_initial = {0xFE, 0xD5, 0xB5, 0xFF};
    // Four cells to a row, so cell 9 copies cell 9 - 4 = 5. Cell 8 opens the third row and copies
    // cell 7, the last of the row before: the previous cell is meant in stream order, not by
    // position. The copy_source checks below pin both indices.
    const Pixels expect[12] = {
        flat(kBlack),
        two_level(r1, kWhite, c1_initial),
        flat(kWhite),
        two_level(r1, kWhite, kBlack),
        two_level(r2, ycc_model(a), ycc_model(b)),
        two_level(r1, ycc_model(a), ycc_model(b)),
        flat(ycc_model(s)),
        flat(ycc_model(s)),
        flat(ycc_model(s)),
        two_level(r1, ycc_model(a), ycc_model(b)),
        two_level(r2, kWhite, kBlack),
        two_level(r2, kWhite, kBlack),
    };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(fb.cell(8 * (i % 4), 8 * (i / 4)), expect[i]) << "cell " << i;
    // Every visited record carries this update and no copy tag but the copies.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(dec.records()[i].update_counter, 1u);
        EXPECT_EQ(dec.records()[i].copy_tag, (i == 8 || i == 9 || i == 11) ? 1 : 0) << i;
    }
    EXPECT_EQ(dec.records()[9].copy_source, 5u);
    EXPECT_EQ(dec.records()[8].copy_source, 7u);

    // Colour slots start over with the next intra update.
    ASSERT_TRUE(
        mvs_test::decode(dec, fb, {0, 0, 16, 8}, intra({solid_reuse(), two_reuse(r2)})).ok());
    // Had the colours lasted past the update, these two cells would show s and the pair a, b from
    // the payload before.
    EXPECT_EQ(fb.cell(0, 0), flat(kBlack));
    EXPECT_EQ(fb.cell(8, 0), two_level(r2, kWhite, c1_initial));
}

// Follows the DC prediction and repeat rules to the blocks a run of DCT
// cells stands for.
std::vector<MvsCoefficients> blocks_of(const std::vector<DctCell>& cells, std::uint8_t t1,
                                       std::uint8_t t2) {
    std::vector<MvsCoefficients> out;
    // The block before the current one, from which the DC differences count. It starts at zero,
    // and a repeat with nothing before it also yields a zero block; that block then counts as the
    // previous one for the next cell.
    MvsCoefficients prev{};
    bool any = false;
    for (const DctCell& c : cells) {
        MvsCoefficients b =
            (c.repeat && !any) ? MvsCoefficients{} : mvs_test::expected_block(c, prev, t1, t2);
        out.push_back(b);
        prev = b;
        any = true;
    }
    return out;
}

// The sequence of rng draws is part of the test data: adding, removing or reordering one changes
// every later cell for the same seed.
std::vector<DctCell> random_dct_cells(std::mt19937& rng, int n) {
    std::vector<DctCell> cells;
    for (int i = 0; i < n; ++i) {
        DctCell c;
        c.repeat = rng() % 6 == 0;
        c.keep_chroma = rng() % 3 == 0;
        c.second_threshold = rng() & 1;
        // The remainder is unsigned and must become an int before the subtraction, or small values
        // would wrap instead of going negative. The range is -20 to 20.
        c.d_y = static_cast<int>(rng() % 41) - 20;
        c.d_cb = static_cast<int>(rng() % 21) - 10;
        c.d_cr = static_cast<int>(rng() % 21) - 10;
        // Starts at 1 because position 0 is the DC value, which the cell carries as the
        // differences d_y, d_cb and d_cr.
        for (unsigned k = 1; k < 64; ++k)
            if (rng() % 4 == 0) c.levels[k] = static_cast<int>(rng() % 9) - 4;
        c.end = static_cast<DctCell::End>(rng() % 3);
        cells.push_back(c);
    }
    return cells;
}

TEST(MvsPixels, DctCells) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 20; ++trial) {
        MvsDecoder dec;
        Framebuffer fb(20, 20);  // 3 x 3 cells, the last row and column partial
        auto cells = random_dct_cells(rng, 9);
        // Forces the case of a repeat with no earlier block, which the random draws might not
        // produce.
        if (trial == 0) cells[0] = DctCell{.repeat = true};
        const std::uint8_t t1 = static_cast<std::uint8_t>(rng() % 30),
                           t2 = static_cast<std::uint8_t>(rng() % 30);
        std::vector<IntraCell> list;
        for (const auto& c : cells) list.push_back(dct(c));
        const auto run = mvs_test::decode(dec, fb, full(fb), intra(list, {t1, t2}));
        ASSERT_TRUE(run.ok()) << describe(run);
        const auto blocks = blocks_of(cells, t1, t2);
        for (int i = 0; i < 9; ++i) {
            const Pixels want =
                mvs_test::ref_cell(blocks[i], dec.luma_quantiser(), dec.chroma_quantiser());
            const Pixels got = fb.cell(8 * (i % 3), 8 * (i / 3));
            // Pixels past the 20 x 20 framebuffer are left out: cells in the last column and row
            // have just 4 of their 8 columns or rows inside.
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    if (8 * (i % 3) + c < 20 && 8 * (i / 3) + r < 20) {
                        ASSERT_EQ(std::memcmp(&got[r * 32 + c * 4], &want[r * 32 + c * 4], 4), 0)
                            << "trial " << trial << " cell " << i << " pixel " << r << "," << c;
                    }
        }
        if (trial == 0) {
            EXPECT_EQ(fb.cell(0, 0), flat({128, 128, 128, 255}));  // mid-grey
        }
    }
}

TEST(MvsPixels, QuantisationUpdateAppliesToLaterUpdates) {
    std::array<std::uint8_t, 64> luma{}, chroma{};
    for (int i = 0; i < 64; ++i) {
        luma[i] = static_cast<std::uint8_t>(1 + i);
        chroma[i] = static_cast<std::uint8_t>(200 - i);
    }
    MvsDecoder dec;
    Framebuffer fb(8, 8);
    ASSERT_TRUE(
        mvs_test::decode(dec, fb, full(fb), mvs_test::encode_quantisation(luma, chroma)).ok());
    for (int i = 0; i < 64; ++i) {
        // The decoder holds its quantisers multiplied by 16. The reference calls below read them
        // back from the decoder, so they are only as good as this check.
        EXPECT_EQ(dec.luma_quantiser()[i], luma[i] * 16);
        EXPECT_EQ(dec.chroma_quantiser()[i], chroma[i] * 16);
    }
    // The untouched fill of a new framebuffer is 0x11 in each byte.
    EXPECT_EQ(fb.cell(0, 0), flat({0x11, 0x11, 0x11, 0x11}));  // nothing drawn
    DctCell c;
    c.d_y = 5;
    c.d_cb = 3;
    c.levels[1] = 3;
    c.levels[2] = -2;
    c.levels[9] = 1;
    ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb), intra({dct(c)})).ok());
    // The previous block is zero because this is the first DCT cell of its update; the thresholds
    // are the defaults of intra().
    const auto block = mvs_test::expected_block(c, {}, 10, 20);
    EXPECT_EQ(fb.cell(0, 0),
              mvs_test::ref_cell(block, dec.luma_quantiser(), dec.chroma_quantiser()));
}

// A refinement target within reach of a record's coarse values.
mvs_test::Refinement random_refinement(std::mt19937& rng, const MvsTileRecord& rec, unsigned q1,
                                       unsigned q2) {
    mvs_test::Refinement t;
    // The last luma position that is coded; positions after it stay zero, and 0 means no luma
    // coefficients beyond the DC.
    t.last = rng() % 64;
    for (unsigned k = 1; k <= t.last; ++k) {
        const int c = rec.coarse_luma[k];
        if (c != 0) {
            // A refinement can only fill in the low bits the coarse value lacks, and moves away
            // from zero. With a shift of 2, v runs from 0 to 3, so 8 can become 8 to 11 and -8 can
            // become -8 to -11.
            const int v = static_cast<int>(rng() % (1u << shift_for(k, rec.threshold)));
            t.luma[k] = c > 0 ? c + v : c - v;
        } else if (rec.threshold >= 15 && k < rec.threshold) {
            // Under a threshold of 15 or more, a position below it whose coarse value is zero can
            // become only -1, 0 or 1, so a larger target here would not be within reach.
            t.luma[k] = static_cast<int>(rng() % 3) - 1;
        } else {
            t.luma[k] = static_cast<int>(rng() % 41) - 20;
        }
    }
    // Chroma DC gains at most one step away from zero, or becomes -1, 0 or 1 if the coarse value
    // was zero. Luma DC has no target at all: it keeps its coarse value, as refined_block shows.
    auto dc = [&](int c) {
        if (c != 0)
            return c > 0 ? c + static_cast<int>(rng() % 2) : c - static_cast<int>(rng() % 2);
        return static_cast<int>(rng() % 3) - 1;
    };
    t.cr_dc = dc(rec.coarse_cr_dc);
    t.cb_dc = dc(rec.coarse_cb_dc);
    auto ac = [&](std::array<int, 64>& a, unsigned q) {
        // If either of the top two bits is set, all 63 positions may be coded; otherwise q itself
        // is the last one. 30 allows positions 1 to 30, 200 allows 1 to 63, and 0 allows none.
        const unsigned limit = (q & 0xC0) ? 63 : q;
        for (unsigned k = 1; k <= limit && k < 64; ++k)
            if (rng() % 4 == 0) a[k] = static_cast<int>(rng() % 301) - 150;
    };
    ac(t.cr_ac, q1);
    ac(t.cb_ac, q2);
    return t;
}

MvsCoefficients refined_block(const mvs_test::Refinement& t, const MvsTileRecord& rec) {
    MvsCoefficients b{};
    // The luma DC comes from the record. The other targets are in zig-zag order and are put back
    // at their place in the block.
    b.y[0] = rec.coarse_luma[0];
    for (unsigned k = 1; k <= t.last; ++k) b.y[kZigZag[k]] = static_cast<std::int16_t>(t.luma[k]);
    b.cr[0] = static_cast<std::int16_t>(t.cr_dc);
    b.cb[0] = static_cast<std::int16_t>(t.cb_dc);
    for (unsigned k = 1; k < 64; ++k) {
        b.cr[kZigZag[k]] = static_cast<std::int16_t>(t.cr_ac[k]);
        b.cb[kZigZag[k]] = static_cast<std::int16_t>(t.cb_ac[k]);
    }
    return b;
}

// What the cache keeps of a block: low 8 bits, 64 luma, 20 Cb, 15 Cr.
MvsCoefficients cached(const MvsCoefficients& b) {
    // The cast wraps values beyond 8 bits: a chroma coefficient of 150 comes back from the cache
    // as 150 - 256 = -106. That is why a cached cell can look different from the refined cell it
    // was stored from.
    MvsCoefficients c{};
    for (unsigned k = 0; k < 64; ++k) {
        c.y[kZigZag[k]] = static_cast<std::int8_t>(b.y[kZigZag[k]]);
        if (k < 20) c.cb[kZigZag[k]] = static_cast<std::int8_t>(b.cb[kZigZag[k]]);
        if (k < 15) c.cr[kZigZag[k]] = static_cast<std::int8_t>(b.cr[kZigZag[k]]);
    }
    return c;
}

TEST(MvsPixels, RefinementAndCache) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 30; ++trial) {
        MvsDecoder dec;
        Framebuffer fb(24, 8);
        auto cells = random_dct_cells(rng, 3);
        // Cell 0 is about to be refined, and a repeat there would have no earlier block to take
        // coefficients from.
        for (auto& c : cells) c.repeat = false;
        // 20 and 5 lie on either side of the 15 at which the rule for zero coefficients changes.
        const std::uint8_t t1 = trial % 2 ? 20 : 5, t2 = static_cast<std::uint8_t>(rng() % 30);
        ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb),
                                     intra({dct(cells[0]), dct(cells[1]), dct(cells[2])}, {t1, t2}))
                        .ok());
        const std::uint8_t q1 = trial % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng() % 256);
        const std::uint8_t q2 = static_cast<std::uint8_t>(rng() % 256);

        InterCell refine = inter(InterCell::Op::Refine);
        // A copy taken before the inter update, because both the encoder and the expected block
        // work from the coarse values the intra update left.
        refine.record = dec.records()[0];
        refine.refinement = random_refinement(rng, refine.record, q1, q2);
        // Refining a cell stores its block in the next cache entry, so the second cell of the same
        // payload can already refer to it. The intra DCT cells stored nothing, which is why this
        // number is 1.
        const std::uint64_t stored = dec.last_stored() + 1;
        const auto run = mvs_test::decode(
            dec, fb, full(fb),
            inter_payload(
                {refine, inter(InterCell::Op::CacheEntry, static_cast<std::uint16_t>(stored)),
                 inter(InterCell::Op::CacheNext)},
                {q1, q2}));
        ASSERT_TRUE(run.ok()) << trial << ": " << describe(run);
        const MvsCoefficients block = refined_block(refine.refinement, refine.record);
        EXPECT_EQ(fb.cell(0, 0),
                  mvs_test::ref_cell(block, dec.luma_quantiser(), dec.chroma_quantiser()))
            << trial;
        EXPECT_EQ(fb.cell(8, 0),
                  mvs_test::ref_cell(cached(block), dec.luma_quantiser(), dec.chroma_quantiser()))
            << trial;
        EXPECT_EQ(run.ops[2].kind, Kind::Unchanged);  // entry 2 was never stored
        // One store for the one refined cell, and the failed lookup of entry 2 left last_rendered
        // at 1.
        EXPECT_EQ(dec.last_stored(), 1u);
        EXPECT_EQ(dec.last_rendered(), 1u);
    }
}

TEST(MvsCache, EntryNumbersWrapToOne) {
    MvsDecoder dec;
    // Called before the first store_cache or render_cache made directly on a decoder, without a
    // payload.
    ASSERT_TRUE(dec.ensure_cache());
    MvsCoefficients b{};
    b.y[0] = 3;
    for (std::uint64_t i = 1; i <= 64999; ++i) ASSERT_EQ(dec.store_cache(b), i);
    // The 65000th store goes back to entry 1 and overwrites it; entry 0 is skipped.
    EXPECT_EQ(dec.store_cache(b), 1u);
    EXPECT_FALSE(dec.render_cache(0));  // never written
    EXPECT_FALSE(dec.render_cache(65000));
    EXPECT_TRUE(dec.render_cache(64999));
    EXPECT_EQ(dec.last_rendered(), 64999u);
    // Cache-next after the last entry finds nothing there.
    Framebuffer fb(8, 8);
    // Looking up does not wrap the way storing does. The last rendered entry is 64999, so the next
    // is 65000, which does not exist; a wrap would have found entry 1 and produced a Render.
    const auto run = mvs_test::decode(dec, fb, full(fb), intra({cache_next()}));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.ops[0].kind, Kind::Unchanged);
}

TEST(MvsCache, IntraReferencesRenderAndAdvance) {
    MvsDecoder dec;
    ASSERT_TRUE(dec.ensure_cache());
    MvsCoefficients b1{}, b2{};
    b1.y[0] = 10;
    b2.y[0] = -10;
    b2.cb[1] = 40;
    dec.store_cache(b1);
    dec.store_cache(b2);
    Framebuffer fb(24, 8);
    // Resolves to entries 1, 2 and 3, of which the third was never stored.
    const auto run =
        mvs_test::decode(dec, fb, full(fb), intra({cache(1), cache_next(), cache_next()}));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.ops[0].kind, Kind::Render);
    EXPECT_EQ(run.ops[1].kind, Kind::Render);
    EXPECT_EQ(run.ops[2].kind, Kind::Unchanged);
    EXPECT_EQ(fb.cell(0, 0), mvs_test::ref_cell(b1, dec.luma_quantiser(), dec.chroma_quantiser()));
    EXPECT_EQ(fb.cell(8, 0), mvs_test::ref_cell(b2, dec.luma_quantiser(), dec.chroma_quantiser()));
}

TEST(MvsRecords, TableRebuiltOnlyForANewFramebufferSize) {
    MvsDecoder dec;
    DctCell c;
    c.levels[1] = 2;
    Framebuffer fb(16, 8);
    ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb), intra({dct(c), white()})).ok());
    ASSERT_EQ(dec.records().size(), 2u);
    EXPECT_EQ(dec.records()[0].has_coefficients, 1);
    // Same size: records stay; the refinement is accepted.
    InterCell refine = inter(InterCell::Op::Refine);
    refine.record = dec.records()[0];
    ASSERT_TRUE(mvs_test::decode(dec, fb, full(fb),
                                 inter_payload({refine, inter(InterCell::Op::Unchanged)}))
                    .ok());
    // New size: all records zero, so the same refinement is refused.
    Framebuffer bigger(24, 8);
    const auto run = mvs_test::decode(dec, bigger, {0, 0, 16, 8},
                                      inter_payload({refine, inter(InterCell::Op::Unchanged)}));
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, ProtocolError::malformed("MultiVariant refinement without coefficients"));
    EXPECT_EQ(dec.records().size(), 3u);
    // One intra and two inter updates were begun, yet the count is 1: an inter update does not
    // advance it.
    EXPECT_EQ(dec.update_counter(), 1u);  // the counter is never reset
}

// ---- resumption ----

// Intra, inter and intra again over one framebuffer, using every kind.
std::vector<std::pair<MvsRect, Bytes>> session(MvsDecoder& probe) {
    // The probe decodes just the first payload. Its records are needed to build the second one,
    // since a refinement is encoded against the coarse values the decoder will hold at that point.
    std::mt19937 rng(41);
    std::vector<std::pair<MvsRect, Bytes>> out;
    const MvsRect all{0, 0, 36, 20};  // 5 x 3 cells, partial right column and bottom row
    auto cells = random_dct_cells(rng, 6);
    std::vector<IntraCell> list = {
        dct(cells[0]), white(),       bw({1, 2, 3, 4, 5, 6, 7, 8}),
        dct(cells[1]), copy_prev(),   two({9, 9, 9}, {200, 40, 40}, {0xFF, 0, 1, 2, 0xFF, 3, 4, 5}),
        copy_above(),  dct(cells[2]), solid({60, 1, 60}),
        dct(cells[3]), dct(cells[4]), two_reuse({0xF0, 0xF0, 0xF0, 0xF0, 0, 0, 0, 0}),
        cache(1),      dct(cells[5]), cache_next()};
    out.push_back({all, intra(list, {7, 22, true, 0x6D, 3})});
    // The inter update needs the records the intra update leaves.
    Framebuffer fb(36, 20);
    EXPECT_TRUE(mvs_test::decode(probe, fb, all, out[0].second).ok());
    std::vector<InterCell> in;
    for (int i = 0; i < 15; ++i) {
        // The index works out to i itself: five cells to a row, in stream order.
        const auto& rec = probe.records()[static_cast<std::size_t>(i % 5 + 5 * (i / 5))];
        if (rec.has_coefficients && i % 2 == 0) {
            InterCell r = inter(InterCell::Op::Refine);
            r.record = rec;
            // 30 and 200 must be the same values as in the options of the inter payload below,
            // because they bound which chroma positions can be coded.
            r.refinement = random_refinement(rng, rec, 30, 200);
            in.push_back(r);
        } else {
            const InterCell::Op ops[] = {InterCell::Op::Unchanged, InterCell::Op::Repeat,
                                         InterCell::Op::CacheNext};
            in.push_back(inter(ops[i % 3]));
        }
    }
    // Replaces the last cell by a reference to entry 1, which the first refined cell of this same
    // payload stores.
    in[14] = inter(InterCell::Op::CacheEntry, 1);
    out.push_back({all, inter_payload(in, {30, 200})});
    out.push_back(
        {{8, 4, 20, 16},
         intra({cache(2), white(), copy_prev(), copy_above(), dct(cells[0]), cache_next()})});
    return out;
}

TEST(MvsResume, StateSurvivesBetweenCells) {
    MvsDecoder probe;
    const auto updates = session(probe);

    // Straight through.
    MvsDecoder straight;
    Framebuffer fb1(36, 20);
    std::vector<DecodeRun> runs1;
    for (const auto& [rect, p] : updates) {
        runs1.push_back(mvs_test::decode(straight, fb1, rect, p));
        ASSERT_TRUE(runs1.back().ok()) << describe(runs1.back());
    }

    // At every cell boundary, continue on copies of the decoder and the
    // state and drop the originals, after scribbling over the old state.
    // The payload arrives one byte at a time.
    MvsDecoder resumed;
    Framebuffer fb2(36, 20);
    // Owns the decoder copy in use. It is declared outside the hook so that the copy lives on
    // between two calls.
    std::unique_ptr<MvsDecoder> current;
    std::size_t boundaries = 0;
    // Shows that neither the state nor the decoder copy leans on the old decoder's memory. The
    // order matters: the new copy is made while the old decoder still exists, the state is saved
    // before it is overwritten with 0xA5, and the old copy is freed last, once dec points to the
    // new one.
    const mvs_test::Between hop = [&](MvsDecoder*& dec, MvsTileState& st) {
        auto next = std::make_unique<MvsDecoder>(*dec);
        const MvsTileState copy = st;
        std::memset(static_cast<void*>(&st), 0xA5, sizeof st);
        st = copy;
        dec = next.get();
        current = std::move(next);  // frees the previous copy and its payload
        ++boundaries;
    };
    for (std::size_t u = 0; u < updates.size(); ++u) {
        const auto run =
            mvs_test::decode(resumed, fb2, updates[u].first, updates[u].second, hop, 1);
        ASSERT_TRUE(run.ok()) << describe(run);
        EXPECT_EQ(run.ops, runs1[u].ops) << "update " << u;
    }
    // The hook runs once per cell: 5 x 3 cells for each of the first two updates, and 3 x 2 for
    // the 20 x 16 rectangle of the third.
    EXPECT_EQ(boundaries, 15u + 15u + 6u);
    EXPECT_EQ(fb1.pixels, fb2.pixels);
    EXPECT_EQ(straight.last_stored(), resumed.last_stored());
    EXPECT_EQ(straight.last_rendered(), resumed.last_rendered());
    // Equal pixels are not enough: a record that differs would show up only in a later inter
    // update.
    for (std::size_t i = 0; i < straight.records().size(); ++i)
        EXPECT_EQ(straight.records()[i], resumed.records()[i]) << i;
}

}  // namespace
