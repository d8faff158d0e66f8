// The library's inflate step (ISA-L behind a zlib-format stream), fed the
// way the decoder feeds it: input cut anywhere, output room from one byte up,
// history kept across sync-flushed chunks. The test support switches the
// zlib cross-check on, so every case is also compared byte for byte.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "inflate_stream.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;
using rfb_protocol::inflate::Stream;

// Pixels-like data: runs, repeats far back (beyond small windows) and noise.
Buf sample(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Buf out;
    out.reserve(n);
    while (out.size() < n) {
        switch (gen() % 3) {
            case 0:
                out.insert(out.end(), 1 + gen() % 300, static_cast<std::uint8_t>(gen()));
                break;
            case 1:
                if (out.size() > 40000) {
                    const std::size_t from = out.size() - 1 - gen() % 40000;
                    for (std::size_t i = 0, len = 3 + gen() % 200; i < len; ++i)
                        out.push_back(out[from + i]);
                }
                break;
            default:
                for (unsigned i = 0, len = gen() % 64; i < len; ++i)
                    out.push_back(static_cast<std::uint8_t>(gen()));
        }
    }
    out.resize(n);
    return out;
}

// One zlib stream of `parts`, each ended with a sync flush; `finish` ends
// the stream after the last part.
Buf deflate_parts(const std::vector<Buf>& parts, bool finish, int window_bits = 15) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Buf out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Buf chunk(parts[i].size() * 2 + 1024);
        zs.next_in = const_cast<Bytef*>(parts[i].data());
        zs.avail_in = static_cast<uInt>(parts[i].size());
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const bool last = i + 1 == parts.size();
        deflate(&zs, last && finish ? Z_FINISH : Z_SYNC_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    }
    deflateEnd(&zs);
    return out;
}

// The second header byte that makes the header check hold for `cmf`.
std::uint8_t check_byte(unsigned cmf) {
    return static_cast<std::uint8_t>((31 - (cmf << 8) % 31) % 31);
}

struct Fed {
    Buf out;
    bool error = false;
    bool ended = false;
    std::size_t consumed = 0;
};

// Feeds `z` in pieces of `in_piece` bytes with `out_room` bytes of output per
// call, and keeps calling without new input while output still comes.
Fed feed(Stream& s, const Buf& z, std::size_t in_piece, std::size_t out_room) {
    Fed f;
    Buf room(out_room);
    std::size_t at = 0;
    for (int guard = 0; guard < 10'000'000; ++guard) {
        const std::size_t n = std::min(in_piece, z.size() - at);
        const auto p = s.inflate(z.data() + at, n, room.data(), room.size());
        at += p.consumed;
        f.out.insert(f.out.end(), room.begin(), room.begin() + p.produced);
        if (p.error) f.error = true;
        if (p.stream_end) f.ended = true;
        if (p.error || p.stream_end) break;
        if (p.consumed == 0 && p.produced == 0 && at == z.size()) break;
        if (p.consumed == 0 && p.produced == 0 && n > 0) {
            ADD_FAILURE() << "stalled with input at " << at;
            break;
        }
    }
    f.consumed = at;
    return f;
}

TEST(InflateStream, GivesBackEveryByteHoweverInputAndOutputAreCut) {
    const Buf plain = sample(150'000, 1);
    const Buf z = deflate_parts({plain}, false);
    struct Case {
        std::size_t in_piece, out_room;
    };
    for (const Case c : {Case{z.size(), 1 << 20}, Case{1, 1 << 20}, Case{z.size(), 1}, Case{7, 13},
                         Case{4096, 65536}, Case{65536, 4096}}) {
        SCOPED_TRACE(testing::Message() << "in " << c.in_piece << " out " << c.out_room);
        Stream s;
        const Fed f = feed(s, z, c.in_piece, c.out_room);
        EXPECT_FALSE(f.error);
        EXPECT_FALSE(f.ended);
        EXPECT_EQ(f.consumed, z.size());
        EXPECT_EQ(f.out, plain);
    }
}

TEST(InflateStream, KeepsHistoryAcrossSyncFlushedChunks) {
    // Like one ZRLE stream over many rectangles: later chunks refer back
    // into earlier ones, and each chunk arrives on its own.
    std::vector<Buf> parts;
    for (unsigned i = 0; i < 6; ++i) parts.push_back(sample(20'000 + 5'000 * i, 7));
    const Buf z = deflate_parts(parts, false);
    Stream s;
    const Fed f = feed(s, z, 1000, 3000);
    Buf plain;
    for (const Buf& p : parts) plain.insert(plain.end(), p.begin(), p.end());
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.out, plain);
}

TEST(InflateStream, EndsAFinishedStreamAtItsTrailer) {
    const Buf plain = sample(70'000, 3);
    Buf z = deflate_parts({plain}, true);
    const std::size_t stream_bytes = z.size();
    z.insert(z.end(), {1, 2, 3, 4, 5});  // what follows the stream is not taken
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, z.size()}) {
        Stream s;
        const Fed f = feed(s, z, piece, 1 << 20);
        EXPECT_TRUE(f.ended);
        EXPECT_FALSE(f.error);
        EXPECT_EQ(f.consumed, stream_bytes);
        EXPECT_EQ(f.out, plain);
        // Once ended, the stream stays ended and takes nothing.
        std::uint8_t out[8];
        const auto again = s.inflate(z.data() + stream_bytes, 5, out, sizeof out);
        EXPECT_TRUE(again.stream_end);
        EXPECT_EQ(again.consumed, 0u);
        EXPECT_EQ(again.produced, 0u);
    }
}

TEST(InflateStream, RefusesWhatZlibRefuses) {
    const Buf plain = sample(50'000, 5);
    const Buf good = deflate_parts({plain}, true);
    struct Case {
        const char* name;
        Buf z;
    };
    std::vector<Case> cases;
    cases.push_back({"header check", good});
    cases.back().z[1] ^= 1;
    cases.push_back({"not deflate", {0x79, check_byte(0x79), 0, 0}});  // method 9
    cases.push_back({"window above 32 KiB", {0x88, check_byte(0x88), 0, 0}});
    cases.push_back({"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1}});
    cases.push_back({"trailer", good});
    cases.back().z.back() ^= 0x40;
    cases.push_back({"block type 3", {0x78, 0x9C, 0x07}});
    // A match reaching back before the first byte (found by the fuzzer: ISA-L
    // writes part of it before it refuses).
    cases.push_back({"distance before the start",
                     {0x78, 0x9c, 0x92, 0x67, 0xb0, 0x93, 0x88, 0xcb, 0x57, 0x0e, 0x67, 0x62,
                      0x4f, 0x54, 0x96, 0x3f, 0xc7, 0x3d, 0x85, 0xbf, 0x16, 0x32, 0x81, 0xd6,
                      0x99, 0x51, 0x8d, 0xf1, 0x82, 0x75, 0x9a, 0x73, 0x1d, 0xf7, 0x44, 0xde,
                      0x2e, 0xfc, 0xd5, 0x09, 0x00, 0x00, 0x00, 0xff, 0xff}});
    // A dynamic block whose code-length code has no codes: ISA-L refuses it
    // as soon as it reads the lengths, zlib a few bits later (found by the
    // fuzzer; the cross-check accepts the earlier refusal).
    cases.push_back(
        {"empty code-length code",
         {0x78, 0x9c, 0x4c, 0x17, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x02, 0, 0, 0, 0xff, 0xff}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, c.z.size()}) {
            Stream s;
            const Fed f = feed(s, c.z, piece, 1 << 20);
            EXPECT_TRUE(f.error);
            // A stream that failed stays failed.
            std::uint8_t out[4];
            EXPECT_TRUE(s.inflate(c.z.data(), c.z.size(), out, sizeof out).error);
        }
    }
}

TEST(InflateStream, LooksBackOverTheWholeWindowWhateverTheHeaderDeclares) {
    // zlib does not hold a stream to the smaller window its header names.
    Buf far = sample(4000, 9);
    far.insert(far.end(), far.begin(), far.begin() + 600);
    Buf z = deflate_parts({far}, false);
    z[0] = 0x08;  // a window of 256 bytes
    z[1] = check_byte(0x08);
    Stream s;
    const Fed f = feed(s, z, z.size(), 1 << 20);
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.out, far);
}

TEST(InflateStream, ReleasesHeldOutputWithoutNewInput) {
    // All compressed bytes in one call, room for a few bytes at a time: the
    // rest comes from calls with no input, as Tight's last phase relies on.
    const Buf plain = sample(30'000, 11);
    const Buf z = deflate_parts({plain}, false);
    Stream s;
    Buf out;
    std::uint8_t room[100];
    auto p = s.inflate(z.data(), z.size(), room, sizeof room);
    std::size_t consumed = p.consumed;
    out.insert(out.end(), room, room + p.produced);
    for (int i = 0; i < 100'000 && out.size() < plain.size(); ++i) {
        p = s.inflate(z.data() + consumed, z.size() - consumed, room, sizeof room);
        ASSERT_FALSE(p.error);
        ASSERT_TRUE(p.consumed > 0 || p.produced > 0);
        consumed += p.consumed;
        out.insert(out.end(), room, room + p.produced);
    }
    EXPECT_EQ(consumed, z.size());
    EXPECT_EQ(out, plain);
}

}  // namespace
