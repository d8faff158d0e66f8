/*
 * Checks the file-copy messages: their byte layout, the readers' answers to short or bad input,
 * and the inflater for compressed chunks. An encoder returns a whole message with a 14-byte
 * header, while a parser takes only the payload, so the round trips cut the header off in between.
 * The header is 0x22, a zero byte, a 32-bit length, the 16-bit value 1, a 16-bit message kind and
 * a 32-bit id. Numbers are big-endian. The inflater alone carries state: its chunks belong to one
 * zlib stream and must arrive in order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "rfb_protocol/filecopy.hpp"

namespace {

using namespace rfb_protocol;
using namespace rfb_protocol::filecopy;

// Reads n bytes at off as a big-endian number; n may be at most 8 and the range must lie inside b,
// so sizes are asserted first where they matter.
std::uint64_t be(const Bytes& b, std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[off + i];
    return v;
}

// Returns a view into msg, which must outlive it.
ByteSpan payload_of(const Bytes& msg) {
    return ByteSpan(msg).subspan(14);
}

// A zlib stream over `chunks`, each ended with a sync flush, the way a host
// compresses a file chunk by chunk.
std::vector<Bytes> sync_flushed_chunks(const std::vector<Bytes>& chunks) {
    // One deflate state serves all chunks: only the first has a zlib header, and later ones may
    // refer back to earlier data. That is what the inflater has to follow.
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
    std::vector<Bytes> out;
    for (const auto& c : chunks) {
        Bytes z(c.size() * 2 + 128);
        zs.next_in = const_cast<Bytef*>(c.data());
        zs.avail_in = static_cast<uInt>(c.size());
        zs.next_out = z.data();
        zs.avail_out = static_cast<uInt>(z.size());
        EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
        z.resize(z.size() - zs.avail_out);
        out.push_back(std::move(z));
    }
    deflateEnd(&zs);
    return out;
}

TEST(FileCopy, FrameAndFixedMessages) {
    // The length 8 counts what follows it: 2 bytes of the value 1, 2 of kind and 4 of id.
    EXPECT_EQ(encode_apple_file_copy_cancel(0xA1B2C3D4),
              (Bytes{0x22, 0, 0, 0, 0, 8, 0, 1, 0, 5, 0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(encode_apple_file_copy_session_end(9),
              (Bytes{0x22, 0, 0, 0, 0, 8, 0, 1, 0, 104, 0, 0, 0, 9}));

    auto send = encode_apple_file_copy_start_file_send(3, "/Users/x/f.txt");
    ASSERT_TRUE(send);
    // The payload is 25 bytes: a 32-bit flag of 1, four zero bytes, a 16-bit path length of 14,
    // the path and a closing 0. The path length leaves the 0 out, the frame length includes it.
    Bytes expected = {0x22, 0, 0, 0, 0, 8 + 25, 0, 1, 0, 1, 0, 0,
                      0,    3, 0, 0, 0, 1,      0, 0, 0, 0, 0, 14};
    const std::string path = "/Users/x/f.txt";
    expected.insert(expected.end(), path.begin(), path.end());
    expected.push_back(0);
    EXPECT_EQ(*send, expected);

    auto receive = encode_apple_file_copy_start_file_receive(3, "/tmp");
    ASSERT_TRUE(receive);
    EXPECT_EQ(be(*receive, 8, 2), 2u);
    EXPECT_EQ(be(*receive, 14, 4), 0u);  // flag 0

    // The path length is a 16-bit field, so 65535 is the longest that fits and 65536 must be
    // refused, not cut.
    EXPECT_EQ(encode_apple_file_copy_start_file_send(1, std::string(65536, 'a')).error(),
              ProtocolError::limit("file-copy path"));
    EXPECT_TRUE(encode_apple_file_copy_start_file_send(1, std::string(65535, 'a')));
}

TEST(FileCopy, SessionInfoRoundTrip) {
    const SessionTotals totals{5000, 3, 3, 2};
    const Bytes msg = encode_apple_file_copy_session_info(1, totals);
    ASSERT_EQ(msg.size(), 14u + 52u);
    // 52 bytes of payload and the 8 header bytes behind the length field.
    EXPECT_EQ(be(msg, 2, 4), 60u);
    EXPECT_EQ(be(msg, 8, 2), 100u);
    const Bytes p(msg.begin() + 14, msg.end());
    EXPECT_EQ(be(p, 0, 4), 1u);
    EXPECT_EQ(be(p, 8, 8), 5000u);
    // The second size is the first rounded up to a multiple of 4096: 5000 becomes 8192. It is
    // derived by the encoder and is not part of the totals read back.
    EXPECT_EQ(be(p, 16, 8), 8192u);
    auto back = parse_apple_file_copy_session_info(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, totals);

    // Rounding at the top of the range saturates.
    const Bytes top = encode_apple_file_copy_session_info(1, {~std::uint64_t{0}, 0, 0, 0});
    EXPECT_EQ(be(top, 14 + 16, 8), ~std::uint64_t{0});
    // An exact multiple stays as it is and gains no extra block.
    EXPECT_EQ(be(encode_apple_file_copy_session_info(1, {4096, 0, 0, 0}), 14 + 16, 8), 4096u);

    EXPECT_EQ(parse_apple_file_copy_session_info(ByteSpan(p).first(51)).error(),
              ProtocolError::malformed("file-copy session info"));
}

// A file item whose fields hold mostly distinct bytes, so a swapped or shifted field shows in the
// layout test. Tests change a copy of it for the other kinds.
FileCopyItem sample_file() {
    FileCopyItem item;
    item.kind = ItemKind::File;
    // The accented letters take two bytes each, so a length in characters would differ from the
    // length in bytes.
    item.name = "r\xC3\xA9sum\xC3\xA9.pdf";
    item.size = 0x0102030405060708;
    for (std::uint8_t i = 0; i < 16; ++i) {
        item.finder_info[i] = i + 1;
        item.extended_finder_info[i] = 0xF0 | i;
    }
    // Has bits set above the low 32, to exercise both parts of the split time field.
    item.creation_time = 0x0000ABCD12345678;
    item.modification_time = file_time_from_unix(1'700'000'000);
    item.third_time = item.modification_time;
    item.flags = 0;
    item.depth = 3;
    item.permissions = 0644;
    return item;
}

TEST(FileCopy, ItemRecordLayoutAndRoundTrip) {
    const FileCopyItem item = sample_file();
    auto msg = encode_apple_file_copy_new_item(77, item);
    ASSERT_TRUE(msg);
    const Bytes p(msg->begin() + 14, msg->end());
    // The fixed part is 104 bytes, followed by the name and its terminator.
    ASSERT_EQ(p.size(), 104 + item.name.size() + 1);
    EXPECT_EQ(be(*msg, 8, 2), 101u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[2], 1);
    // The first finder info fills bytes 2 to 17, so the extended one starts at 18.
    EXPECT_EQ(p[18], 0xF0);
    EXPECT_EQ(be(p, 42, 8), item.size);
    // Times are 48 bits, the high 16 first and then the low 32: 0xABCD and 0x12345678.
    EXPECT_EQ(be(p, 50, 2), 0xABCDu);
    EXPECT_EQ(be(p, 52, 4), 0x12345678u);
    // The modification time is 1700000000 + 2082844800 = 3782844800, which is below 2^32, so its
    // high part is 0.
    EXPECT_EQ(be(p, 56, 2), 0u);
    EXPECT_EQ(be(p, 66, 8), be(p, 74, 8));  // third time twice
    EXPECT_EQ(be(p, 90, 4), 3u);
    EXPECT_EQ(be(p, 94, 2), 0644u);
    EXPECT_EQ(be(p, 100, 2), item.name.size());
    // The link target length, 0 for a file.
    EXPECT_EQ(be(p, 102, 2), 0u);
    EXPECT_EQ(p.back(), 0);

    auto back = parse_apple_file_copy_new_item(p);
    ASSERT_TRUE(back) << back.error().text();
    // Compares the whole item, so the absent link target must come back absent and not as an empty
    // string.
    EXPECT_EQ(*back, item);

    FileCopyItem folder = item;
    folder.kind = ItemKind::Folder;
    folder.name = "dir";
    auto fmsg = encode_apple_file_copy_new_item(1, folder);
    ASSERT_TRUE(fmsg);
    auto fback = parse_apple_file_copy_new_item(payload_of(*fmsg));
    ASSERT_TRUE(fback);
    EXPECT_EQ(*fback, folder);
}

TEST(FileCopy, LargeTimesAndEpoch) {
    FileCopyItem item = sample_file();
    item.creation_time = std::uint64_t{1} << 48;
    item.modification_time = kFileTimeMax;
    auto msg = encode_apple_file_copy_new_item(1, item);
    ASSERT_TRUE(msg);
    const Bytes p(msg->begin() + 14, msg->end());
    // 2^48 needs one bit more than the field has: the high part stops at 0xFFFF while the low part
    // is written as it is.
    EXPECT_EQ(be(p, 50, 2), 0xFFFFu);
    EXPECT_EQ(be(p, 52, 4), 0u);  // low 32 bits of 2^48
    auto back = parse_apple_file_copy_new_item(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->modification_time, kFileTimeMax);

    // File times count seconds from 1904, Unix times from 1970; the distance is 2082844800
    // seconds.
    EXPECT_EQ(file_time_from_unix(0), 2'082'844'800u);
    EXPECT_EQ(unix_from_file_time(0), -2'082'844'800);
    // One second before the file epoch would be negative and is held at 0; the far end is held at
    // kFileTimeMax.
    EXPECT_EQ(file_time_from_unix(-2'082'844'801), 0u);
    EXPECT_EQ(file_time_from_unix(std::numeric_limits<std::int64_t>::max()), kFileTimeMax);
    EXPECT_EQ(unix_from_file_time(file_time_from_unix(1'700'000'000)), 1'700'000'000);
}

TEST(FileCopy, SymbolicLinks) {
    FileCopyItem link = sample_file();
    link.kind = ItemKind::SymbolicLink;
    link.name = "ln";
    link.link_target = "../target";
    auto msg = encode_apple_file_copy_new_item(1, link);
    ASSERT_TRUE(msg);
    const Bytes p(msg->begin() + 14, msg->end());
    EXPECT_EQ(p[0], 3);
    // A link does not send the item's own finder info: these 16 bytes hold slnk, rhap and a flag
    // byte 0x80, and the extended 16 are zero. So a link does not read back equal to the item that
    // was encoded.
    EXPECT_EQ((Bytes(p.begin() + 2, p.begin() + 18)),
              (Bytes{'s', 'l', 'n', 'k', 'r', 'h', 'a', 'p', 0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ((Bytes(p.begin() + 18, p.begin() + 34)), Bytes(16, 0));
    EXPECT_EQ(be(p, 102, 2), 9u);
    // 104 fixed bytes, "ln" with its 0, then the 9 target bytes with theirs.
    ASSERT_EQ(p.size(), 104u + 3 + 10);
    auto back = parse_apple_file_copy_new_item(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->link_target, "../target");
    EXPECT_EQ(back->kind, ItemKind::SymbolicLink);

    // A target length one short: the byte in the terminator's place counts.
    Bytes short_len = p;
    // With length 8 the terminator's place holds the final t. As it is not 0, the reader takes it
    // into the target.
    short_len[103] = 8;
    auto sback = parse_apple_file_copy_new_item(short_len);
    ASSERT_TRUE(sback);
    EXPECT_EQ(sback->link_target, "../target");
    // A target running past the record.
    Bytes cut = p;
    cut.pop_back();
    EXPECT_EQ(parse_apple_file_copy_new_item(cut).error(),
              ProtocolError::malformed("file-copy item"));
    // For a plain file the target length is not looked at.
    Bytes file_kind = p;
    file_kind[0] = 1;
    // Makes the target length 0xFF09, far past the record, which would fail if a file's reader
    // looked at it.
    file_kind[102] = 0xFF;
    auto fback = parse_apple_file_copy_new_item(file_kind);
    ASSERT_TRUE(fback);
    EXPECT_FALSE(fback->link_target.has_value());

    // A link without a target still reads back (as an empty target).
    FileCopyItem bare = link;
    bare.link_target.reset();
    auto bare_msg = encode_apple_file_copy_new_item(1, bare);
    ASSERT_TRUE(bare_msg);
    auto bare_back = parse_apple_file_copy_new_item(payload_of(*bare_msg));
    ASSERT_TRUE(bare_back);
    // The record has no way to tell an absent target from an empty one.
    EXPECT_EQ(bare_back->link_target, "");

    FileCopyItem long_target = link;
    // Target and name each have a 16-bit length, so 65536 is the first size refused, each under
    // its own label.
    long_target.link_target = std::string(65536, 'x');
    EXPECT_EQ(encode_apple_file_copy_new_item(1, long_target).error(),
              ProtocolError::limit("file-copy symlink target"));
    FileCopyItem long_name = link;
    long_name.name = std::string(65536, 'x');
    EXPECT_EQ(encode_apple_file_copy_new_item(1, long_name).error(),
              ProtocolError::limit("file-copy item name"));
}

TEST(FileCopy, ItemReaderErrors) {
    auto msg = encode_apple_file_copy_new_item(1, sample_file());
    ASSERT_TRUE(msg);
    const Bytes p(msg->begin() + 14, msg->end());
    // One byte less than the fixed part.
    EXPECT_EQ(parse_apple_file_copy_new_item(ByteSpan(p).first(103)).error(),
              ProtocolError::malformed("file-copy item"));
    // Kinds 1 to 3 are known; these are the neighbours on both sides.
    for (const std::uint8_t kind : {0, 4}) {
        Bytes k = p;
        k[0] = kind;
        EXPECT_EQ(parse_apple_file_copy_new_item(k).error(),
                  ProtocolError::malformed("file-copy item kind"));
    }
    // Name without its terminator.
    EXPECT_EQ(parse_apple_file_copy_new_item(ByteSpan(p).first(p.size() - 1)).error(),
              ProtocolError::malformed("file-copy item"));
    Bytes bad = p;
    // Offset 104 is the first byte of the name.
    bad[104] = 0xFF;
    EXPECT_EQ(parse_apple_file_copy_new_item(bad).error(),
              ProtocolError::of(ProtocolErrorKind::InvalidUtf8));
}

TEST(FileCopy, Chunks) {
    const Bytes full(65536, 0x5A);
    auto msg = encode_apple_file_copy_file_data(2, full);
    ASSERT_TRUE(msg);
    // The frame length covers the data, its own 32-bit length and the 8 header bytes.
    EXPECT_EQ(be(*msg, 2, 4), 65536u + 4 + 8);
    auto back = parse_apple_file_copy_file_data(payload_of(*msg));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), full.begin(), full.end()));
    EXPECT_EQ(encode_apple_file_copy_file_data(2, Bytes(65537)).error(),
              ProtocolError::limit("file-copy chunk"));

    const auto chunk_err = ProtocolError::malformed("file-copy chunk");
    EXPECT_EQ(parse_apple_file_copy_file_data(Bytes{0, 0, 0}).error(), chunk_err);
    EXPECT_EQ(parse_apple_file_copy_file_data(Bytes{0, 0, 0, 2, 9}).error(), chunk_err);
    // The largest length there is: adding the 4 prefix bytes to it in 32 bits would wrap to 3 and
    // look small enough.
    EXPECT_EQ(parse_apple_file_copy_file_data(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 9}).error(), chunk_err);

    // Layout: a 16-bit field, the 32-bit uncompressed length 0x1000 = 4096, the 32-bit compressed
    // length 2, then the data. The surplus 0xCC is left out of the result and is no error.
    Bytes c = {0x12, 0x34, 0, 0, 0x10, 0, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC};
    auto cc = parse_apple_file_copy_compressed_file_data(c);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->field, 0x1234);
    EXPECT_EQ(cc->uncompressed_length, 4096u);
    EXPECT_EQ(Bytes(cc->compressed.begin(), cc->compressed.end()), (Bytes{0xAA, 0xBB}));
    c[9] = 4;  // four compressed bytes declared, three present
    EXPECT_EQ(parse_apple_file_copy_compressed_file_data(c).error(), chunk_err);
    // The fixed part before the data is 10 bytes, so 9 cannot hold it.
    EXPECT_EQ(parse_apple_file_copy_compressed_file_data(ByteSpan(c).first(9)).error(), chunk_err);
    // 16 MiB + 1 is refused before anything else.
    const Bytes big = {0, 0, 0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    // The compressed length in big is also beyond the data, so getting the limit error and not the
    // malformed one shows which check comes first.
    EXPECT_EQ(parse_apple_file_copy_compressed_file_data(big).error(),
              ProtocolError::limit("file-copy chunk"));
    // Exactly 16 MiB is still allowed, and a chunk with no compressed bytes parses: whether the
    // sizes agree is settled only when inflating.
    const Bytes max = {0, 0, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_TRUE(parse_apple_file_copy_compressed_file_data(max));
}

TEST(FileCopy, EndStatusAndFileRequest) {
    // Status 7, text length 4, the text, and one surplus byte that is ignored.
    const Bytes with_text = {0, 7, 0, 4, 'o', 'o', 'p', 's', 0xEE};
    auto st = parse_apple_file_copy_end_status(with_text);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 7);
    EXPECT_EQ(st->text, "oops");
    auto none = parse_apple_file_copy_end_status(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(none);
    // Length 0 means no text at all, not an empty one.
    EXPECT_FALSE(none->text.has_value());
    EXPECT_EQ(parse_apple_file_copy_end_status(Bytes{0, 0, 0, 5, 'a'}).error(),
              ProtocolError::malformed("file-copy end status"));
    EXPECT_EQ(parse_apple_file_copy_end_status(Bytes{0, 0, 0}).error(),
              ProtocolError::malformed("file-copy end status"));
    EXPECT_EQ(parse_apple_file_copy_end_status(Bytes{0, 0, 0, 1, 0x80}).error(),
              ProtocolError::of(ProtocolErrorKind::InvalidUtf8));

    // A path may end in a 0, which is dropped; without it the path is the same.
    auto req = parse_apple_file_request(5, Bytes{'/', 'a', 0});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->request_id, 5u);
    EXPECT_EQ(req->path, "/a");
    auto keep = parse_apple_file_request(5, Bytes{'/', 'a'});
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->path, "/a");
    // Only one closing 0 goes; a second one stays in the path.
    auto only_one = parse_apple_file_request(5, Bytes{'/', 0, 0});
    ASSERT_TRUE(only_one);
    EXPECT_EQ(only_one->path, std::string("/\0", 2));
    // 0xC0 0x80 is an overlong form of the 0 character, which strict UTF-8 forbids.
    EXPECT_EQ(parse_apple_file_request(5, Bytes{0xC0, 0x80}).error(),
              ProtocolError::of(ProtocolErrorKind::InvalidUtf8));
}

TEST(FileCopy, InflaterContinuesOneStream) {
    std::vector<Bytes> plain;
    for (int i = 0; i < 4; ++i) {
        // The sizes differ, 10000 to 10999, so the declared length of one chunk does not fit
        // another.
        Bytes b(10000 + i * 333);
        for (std::size_t j = 0; j < b.size(); ++j)
            b[j] = static_cast<std::uint8_t>((j * (i + 3)) >> 2);
        plain.push_back(std::move(b));
    }
    const auto z = sync_flushed_chunks(plain);
    FileCopyInflater inflater;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Each call gets the next piece of the same stream; a new inflater per chunk would miss
        // the header and the earlier data.
        auto out = inflater.inflate(z[i], static_cast<std::uint32_t>(plain[i].size()));
        ASSERT_TRUE(out) << i;
        EXPECT_EQ(*out, plain[i]);
    }
}

TEST(FileCopy, InflaterRefusesWrongLengths) {
    const auto z = sync_flushed_chunks({Bytes(3000, 0x41), Bytes(10, 0x42)});
    const auto err = ProtocolError::malformed("file-copy zlib");
    {
        FileCopyInflater inflater;
        // The chunk holds 3000 bytes, so 3001 can never be reached.
        EXPECT_EQ(inflater.inflate(z[0], 3001).error(), err);
        // Unfit for later chunks after a failure.
        EXPECT_EQ(inflater.inflate(z[1], 10).error(), err);
    }
    {
        FileCopyInflater inflater;
        // One byte too few declared: the output is full while data is still to come.
        EXPECT_EQ(inflater.inflate(z[0], 2999).error(), err);
    }
    {
        // Trailing compressed bytes that the declared length does not cover.
        Bytes both = z[0];
        both.insert(both.end(), z[1].begin(), z[1].end());
        FileCopyInflater inflater;
        // The two pieces together give 3010 bytes; 3000 covers just the first, and the remaining
        // input must not be skipped in silence.
        EXPECT_EQ(inflater.inflate(both, 3000).error(), err);
    }
    {
        FileCopyInflater inflater;
        // The first two bytes are no zlib header.
        EXPECT_EQ(inflater.inflate(Bytes{1, 2, 3, 4}, 4).error(), err);
    }
    {
        // A large declared size for a tiny chunk fails without reserving it.
        FileCopyInflater inflater;
        EXPECT_EQ(inflater.inflate(z[0], kMaxUncompressedChunk).error(), err);
    }
}

}  // namespace
