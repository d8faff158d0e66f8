// The encrypted record layer against an independent host-side
// implementation (raw EVP AES-128-CBC and SHA-1, support/apple_host).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "vnc_engine/apple_record.hpp"
#include "vnc_engine_testing/apple_host.hpp"

namespace {

namespace rec = vnc_engine::apple_record;
using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionErrorKind;
using vnc_test::Bytes;
using vnc_test::apple::HostRecords;

// kK1 serves as the AES key and kK2 as the initial CBC vector, as forged_length shows. The writer,
// the reader and the host side must start from the same pair.
const std::array<std::uint8_t, 16> kK1{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const std::array<std::uint8_t, 16> kK2{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// Byte i is i * 31 + seed modulo 256, so pattern(3) gives 1, 32, 63. As 31 is odd, no value
// repeats within 256 bytes, and shifted or swapped data shows up.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

// Works in a buffer of the maximum size and cuts it to the length written. On an error the test is
// marked as failed and the result is empty; ASSERT is not possible in a function that returns a
// value.
Bytes seal(rec::AppleRecordWriter& writer, const Bytes& payload) {
    Bytes out(rec::kMaxRecord);
    auto n = writer.seal(payload, out);
    EXPECT_TRUE(n.is_ok()) << n.error().message;
    out.resize(n.is_ok() ? *n : 0);
    return out;
}

// The payload is copied out, so callers may go on using the reader without depending on the view
// it returned.
Bytes open_ok(rec::AppleRecordReader& reader, const Bytes& record) {
    auto payload = reader.open(record);
    EXPECT_TRUE(payload.is_ok()) << payload.error().message;
    return payload.is_ok() ? Bytes(payload->begin(), payload->end()) : Bytes{};
}

// Besides the text it checks that the error is a protocol error without a hint, which all refusals
// of the record layer tested here share.
void expect_message(const runtime::Result<rec::Bytes, rec::SessionError>& r, const std::string& m) {
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, SessionErrorKind::Protocol);
    EXPECT_EQ(r.error().message, m);
    EXPECT_FALSE(r.error().hint.has_value());
}

// One text covers altered, replayed, skipped and reordered records: they all show up as a MAC that
// does not match.
const std::string kForged =
    "encrypted record failed authentication, so the stream is corrupt or forged";

// A body holds a 2-byte length, the payload and a 20-byte MAC, rounded up to blocks of 16. Ten
// bytes give 32, exactly two blocks; eleven give 33 and so 48; 32,768 give 32,790 and so 32,800.
TEST(AppleRecord, BodyLengths) {
    EXPECT_EQ(rec::body_length(0), 32u);
    EXPECT_EQ(rec::body_length(10), 32u);
    EXPECT_EQ(rec::body_length(11), 48u);
    EXPECT_EQ(rec::body_length(26), 48u);
    EXPECT_EQ(rec::body_length(27), 64u);
    EXPECT_EQ(rec::body_length(32'768), 32'800u);
}

TEST(AppleRecord, RoundTripsWithTheHostInBothDirections) {
    rec::AppleRecordWriter writer(kK1, kK2);
    rec::AppleRecordReader reader(kK1, kK2);
    // One host object for each direction, since a chain and a sequence number belong to one
    // stream: host_in opens what the writer seals, host_out seals for the reader.
    HostRecords host_in(kK1, kK2);
    HostRecords host_out(kK1, kK2);
    // Several records in a row: the chains and sequence numbers continue.
    for (const std::size_t n : {0u, 1u, 10u, 11u, 100u, 32'768u, 5u}) {
        SCOPED_TRACE(n);
        const Bytes payload = pattern(n, static_cast<std::uint8_t>(n));
        const Bytes record = seal(writer, payload);
        // The two extra bytes are the clear header, which holds the body's length in big-endian
        // order. For n = 11 the body is 48 bytes and the record 50.
        EXPECT_EQ(record.size(), rec::body_length(n) + 2);
        EXPECT_EQ(record[0] << 8 | record[1], static_cast<int>(rec::body_length(n)));
        EXPECT_EQ(host_in.open(record), payload);
        EXPECT_EQ(open_ok(reader, host_out.seal(payload)), payload);
    }
    // Seven payload sizes were sent, and the empty one counts as a record too.
    EXPECT_EQ(writer.sequence(), 7u);
    EXPECT_EQ(reader.sequence(), 7u);
}

TEST(AppleRecord, SealRefusesOversizeAndShortBuffers) {
    rec::AppleRecordWriter writer(kK1, kK2);
    Bytes out(rec::kMaxRecord + 100);
    // One byte above the 32,768 that a record may carry; the output buffer is large enough, so the
    // payload size alone causes the refusal.
    auto big = writer.seal(pattern(32'769), out);
    ASSERT_TRUE(big.is_err());
    EXPECT_EQ(big.error().message, "payload is too large for one encrypted record");
    // Ten bytes of payload need 32 + 2 = 34 bytes of output, one more than this buffer has.
    Bytes small(33);
    auto tight = writer.seal(pattern(10), small);
    ASSERT_TRUE(tight.is_err());
    EXPECT_EQ(tight.error().message, "buffer is too small for the encrypted record");
    // Neither consumed a sequence number: the next record still opens.
    HostRecords host(kK1, kK2);
    EXPECT_EQ(host.open(seal(writer, pattern(3))), pattern(3));

    runtime::FailingRandom failing;
    rec::AppleRecordWriter no_random(kK1, kK2, &failing);
    // Eleven bytes fill 33 of 48 body bytes, so 15 bytes of padding are needed and the failing
    // source is asked for them.
    auto padded = no_random.seal(pattern(11), out);
    ASSERT_TRUE(padded.is_err());
    EXPECT_EQ(padded.error().message, "OS random source failed while padding a record");
    // Ten bytes need no padding at all.
    EXPECT_TRUE(no_random.seal(pattern(10), out).is_ok());
}

TEST(AppleRecord, PaddingIsRandom) {
    // Both writers draw from the same source one after the other. Keys, sequence number and
    // payload are equal, so the padding alone can make the two records differ.
    runtime::SeededRandom random(3);
    rec::AppleRecordWriter a(kK1, kK2, &random);
    rec::AppleRecordWriter b(kK1, kK2, &random);
    EXPECT_NE(seal(a, pattern(11)), seal(b, pattern(11)));
}

TEST(AppleRecord, TamperingReplayAndLossFailAuthentication) {
    HostRecords host(kK1, kK2);
    std::vector<Bytes> records;
    // The records carry the sequence numbers 0 to 3. Each has a body of 64 bytes: length, 40 bytes
    // of payload, the MAC at bytes 42 to 61 and two bytes of padding.
    for (int i = 0; i < 4; ++i)
        records.push_back(host.seal(pattern(40, static_cast<std::uint8_t>(i))));

    // The bits count from the start of the body. Bits 16 and 100 lie in bytes 2 and 12, in the
    // first cipher block; 392 and 399 are the first and last bit of byte 49, in the last block,
    // which holds the end of the MAC.
    for (const std::size_t bit : {16u, 100u, 8 * 49u, 8 * 50u - 1}) {
        rec::AppleRecordReader reader(kK1, kK2);
        Bytes bent = records[0];
        bent[2 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_message(reader.open(bent), kForged);
        // The sequence number did not advance, the chain did.
        EXPECT_EQ(reader.sequence(), 0u);
    }
    {
        rec::AppleRecordReader reader(kK1, kK2);
        open_ok(reader, records[0]);
        // After the first open the reader expects sequence number 1, while this record was
        // authenticated with 0.
        expect_message(reader.open(records[0]), kForged);  // replayed
    }
    {
        rec::AppleRecordReader reader(kK1, kK2);
        open_ok(reader, records[0]);
        expect_message(reader.open(records[2]), kForged);  // one left out
    }
    {
        rec::AppleRecordReader reader(kK1, kK2);
        expect_message(reader.open(records[1]), kForged);  // out of order
    }
}

// A record with a valid MAC whose length word is impossible.
Bytes forged_length(std::uint16_t n) {
    // Whatever length n declares, the MAC stands at bytes 12 to 31, the last place where it fits
    // into a 32-byte body. That leaves room for ten bytes of payload at most.
    Bytes body(32, 0);
    body[0] = static_cast<std::uint8_t>(n >> 8);
    body[1] = static_cast<std::uint8_t>(n);
    // The MAC covers sequence number 0 and the first twelve bytes, so the record is valid only as
    // the first one of a fresh reader.
    const auto mac = rec::record_mac(0, rec::Bytes(body.data(), 12));
    std::copy(mac.begin(), mac.end(), body.begin() + 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kK1.data(), kK2.data());
    // With padding left on, the cipher would hold back a further block for the final call. Without
    // it, 32 bytes in give 32 bytes out and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(32);
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, body.data(), 32);
    EVP_CIPHER_CTX_free(ctx);
    // 0x0020 is the body's length of 32.
    return vnc_test::concat({{0x00, 0x20}, out});
}

TEST(AppleRecord, OpenRefusesMalformedRecords) {
    rec::AppleRecordReader reader(kK1, kK2);
    expect_message(reader.open(Bytes{0x00}), "encrypted record is not a whole number of blocks");
    expect_message(reader.open(Bytes{0x00, 0x00}),
                   "encrypted record is not a whole number of blocks");
    // 33 bytes is one more than two whole blocks.
    expect_message(reader.open(Bytes(2 + 33, 0)),
                   "encrypted record is not a whole number of blocks");
    // 32,816 is the largest body of 32,800 bytes plus one block, so the block check passes and the
    // size check has to catch it.
    expect_message(reader.open(Bytes(2 + 32'816, 0)), "encrypted record exceeds the maximum size");
    // A single block is a whole number of blocks but can't hold the length and the 20-byte MAC.
    expect_message(reader.open(Bytes(2 + 16, 0)), "encrypted record has an unusable length");
    // Eleven is the first length that no longer fits into the forged body, 0xffff the largest that
    // the length word can express.
    for (const std::uint16_t n : {11, 0xffff}) {
        rec::AppleRecordReader fresh(kK1, kK2);
        expect_message(fresh.open(forged_length(n)),
                       "encrypted record declares an impossible payload");
        EXPECT_EQ(fresh.sequence(), 1u);  // the MAC was good
    }
    rec::AppleRecordReader fresh(kK1, kK2);
    // Ten is the longest payload that fits; that it opens shows that the refusals above come from
    // the length and not from a mistake in forged_length.
    EXPECT_EQ(open_ok(fresh, forged_length(10)), Bytes(10, 0));
}

TEST(AppleRecord, HeaderLengthIsCheckedBeforeTheBody) {
    // The values cover a body that is too short (0, 16), one that is not made of whole blocks (33,
    // 40) and one above the maximum (32,816 and 0xfff0).
    for (const std::uint16_t l : {0, 16, 40, 32'816, 0xfff0, 33}) {
        SCOPED_TRACE(l);
        rec::AppleRecordReader reader(kK1, kK2);
        const Bytes header{static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
        // Only the two header bytes are handed over. A reader that asked for more data first would
        // wait for a body of a length it can never accept.
        auto step = reader.open_next(header);
        ASSERT_TRUE(step.is_err());
        EXPECT_EQ(step.error().message, "encrypted record has an unusable length");
        rec::AppleRecordOpener opener(rec::AppleRecordReader(kK1, kK2));
        opener.push(header);
        auto next = opener.next(SIZE_MAX);
        ASSERT_TRUE(next.is_err());
        EXPECT_EQ(next.error().message, "encrypted record has an unusable length");
    }
    // The smallest body, the next size and the largest one.
    for (const std::uint16_t l : {32, 48, 32'800}) {
        EXPECT_TRUE(rec::check_header(l).is_ok());
    }
}

TEST(AppleRecord, OpenNextReportsWhatIsMissing) {
    HostRecords host(kK1, kK2);
    const Bytes record = host.seal(pattern(20));  // 50 bytes
    rec::AppleRecordReader reader(kK1, kK2);
    // With no input at all the reader asks for the header alone, because the body's length is not
    // known yet.
    auto none = reader.open_next({});
    ASSERT_TRUE(none.is_ok());
    EXPECT_EQ(std::get<rec::AppleRecordReader::NeedMore>(*none).missing, 2u);
    // The header is among the 30 bytes, so the reader can tell that 50 - 30 = 20 are still to
    // come.
    auto part = reader.open_next(rec::Bytes(record).first(30));
    ASSERT_TRUE(part.is_ok());
    EXPECT_EQ(std::get<rec::AppleRecordReader::NeedMore>(*part).missing, 20u);
    // One byte of a following record is appended; consumed must stop at 50 and leave that byte to
    // the caller.
    const Bytes two = vnc_test::concat({record, {0x00}});
    auto whole = reader.open_next(two);
    ASSERT_TRUE(whole.is_ok());
    const auto& opened = std::get<rec::AppleRecordReader::Opened>(*whole);
    EXPECT_EQ(opened.consumed, record.size());
    EXPECT_EQ(Bytes(opened.payload.begin(), opened.payload.end()), pattern(20));
}

TEST(AppleRecord, OpenerHandlesSplitAndCoalescedReads) {
    HostRecords host(kK1, kK2);
    // The records are 34, 338, 34 and 34 bytes long, 440 in all.
    const Bytes stream = vnc_test::concat({host.seal(pattern(5)), host.seal(pattern(300)),
                                           host.seal(pattern(0)), host.seal(pattern(9))});

    // Byte by byte: each payload appears only once its record is complete.
    {
        rec::AppleRecordOpener opener(rec::AppleRecordReader(kK1, kK2));
        FixedIoBuffer receive(4096);
        std::size_t opened_at = 0;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            opener.push(rec::Bytes(&stream[i], 1));
            const std::size_t before = receive.len();
            ASSERT_TRUE(opener.drain(receive).is_ok());
            // The empty payload does not change the length and so passes unnoticed here. The last
            // payload has nine bytes, which puts the final change at the last byte of the stream.
            if (receive.len() != before) opened_at = i + 1;
            // The first record is 34 bytes.
            if (i + 1 == 33) {
                EXPECT_EQ(receive.len(), 0u);
            }
            if (i + 1 == 34) {
                EXPECT_EQ(receive.len(), 5u);
            }
        }
        EXPECT_EQ(opened_at, stream.size());
        EXPECT_EQ(opener.pending(), 0u);
        EXPECT_EQ(Bytes(receive.readable().begin(), receive.readable().end()),
                  vnc_test::concat({pattern(5), pattern(300), pattern(0), pattern(9)}));
    }
    // All at once: one drain opens every record.
    {
        rec::AppleRecordOpener opener(rec::AppleRecordReader(kK1, kK2));
        FixedIoBuffer receive(4096);
        opener.push(stream);
        ASSERT_TRUE(opener.drain(receive).is_ok());
        // 5 + 300 + 0 + 9 bytes of payload.
        EXPECT_EQ(receive.len(), 314u);
        EXPECT_EQ(opener.pending(), 0u);
    }
}

TEST(AppleRecord, DrainLeavesARecordPendingUntilTheDecoderConsumes) {
    HostRecords host(kK1, kK2);
    const Bytes first = host.seal(pattern(10));   // 34 bytes
    const Bytes second = host.seal(pattern(40));  // 66 bytes
    rec::AppleRecordOpener opener(rec::AppleRecordReader(kK1, kK2));
    // Both payloads together, 50 bytes, would fit. The second record still has to wait, because
    // drain measures the free room against the size of the sealed record and not against its
    // payload.
    FixedIoBuffer receive(75);
    opener.push(vnc_test::concat({first, second}));
    ASSERT_TRUE(opener.drain(receive).is_ok());
    EXPECT_EQ(receive.len(), 10u);     // 65 free < 66 + 2
    EXPECT_EQ(opener.pending(), 66u);  // left waiting
    // Once the decoder has taken the ten bytes, all 75 are free again and the waiting record can
    // be opened without any new input.
    ASSERT_TRUE(receive.consume(10).is_ok());
    ASSERT_TRUE(opener.drain(receive).is_ok());
    EXPECT_EQ(Bytes(receive.readable().begin(), receive.readable().end()), pattern(40));
    EXPECT_EQ(opener.pending(), 0u);
}

TEST(AppleRecord, InstallUnwrapsTheKeysWithTheWrappingCipher) {
    const std::array<std::uint8_t, 16> w{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // The host side encrypts both keys under w, and the layer can get at them only through the
    // cipher built from w. The exchange that follows succeeds only if both were recovered
    // correctly.
    const auto material = vnc_test::apple::wrap_material(w, kK1, kK2);
    const vnc_engine::auth::AppleInputCipher wrapping(w);
    auto layer = rec::install_record_layer(material, rec::unwrap_with(wrapping));
    HostRecords host(kK1, kK2);
    EXPECT_EQ(host.open(seal(layer.writer, pattern(77))), pattern(77));
    EXPECT_EQ(open_ok(layer.reader, host.seal(pattern(12))), pattern(12));

    // Input blocks are enciphered under the unwrapped first key. The same block run through a
    // cipher keyed directly with kK1 has to give the same result.
    auto input = rec::record_input_cipher(material, rec::unwrap_with(wrapping));
    std::array<std::uint8_t, 16> a{1, 2, 3}, b{1, 2, 3};
    input.encrypt_block(a);
    vnc_engine::auth::AppleInputCipher(kK1).encrypt_block(b);
    EXPECT_EQ(a, b);
}

TEST(AppleRecord, SealFromTakesAtMostOneRecordOfTheScratch) {
    FixedIoBuffer scratch(65'536);
    const Bytes data = pattern(40'000);
    ASSERT_TRUE(scratch.append(data).is_ok());
    rec::AppleRecordSealer sealer(rec::AppleRecordWriter(kK1, kK2));
    HostRecords host(kK1, kK2);
    auto first = sealer.seal_from(scratch);
    ASSERT_TRUE(first.is_ok());
    EXPECT_EQ(first->size(), rec::kMaxRecord);
    // 7,232 bytes stay behind for the second call, as a record takes no more than 32,768.
    EXPECT_EQ(scratch.len(), 40'000u - 32'768u);
    // Opened before the next seal_from, so that nothing depends on the first view outlasting that
    // call.
    auto one = host.open(Bytes(first->begin(), first->end()));
    auto second = sealer.seal_from(scratch);
    ASSERT_TRUE(second.is_ok());
    EXPECT_TRUE(scratch.empty());
    auto two = host.open(Bytes(second->begin(), second->end()));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(vnc_test::concat({*one, *two}), data);
}

TEST(AppleRecord, WriterStreamsLargeInputsIntoRecords) {
    rec::AppleRecordWriter writer(kK1, kK2);
    std::vector<std::uint8_t> out;
    // Makes three records, with 32,768, 32,768 and 4,464 bytes of payload.
    const Bytes data = pattern(70'000);
    ASSERT_TRUE(writer.seal_all(data, out).is_ok());
    rec::AppleRecordOpener opener(rec::AppleRecordReader(kK1, kK2));
    opener.push(out);
    Bytes got;
    for (;;) {
        auto next = opener.next(SIZE_MAX);
        ASSERT_TRUE(next.is_ok());
        // An empty result is not an error: it says that no complete record is left, which is how
        // the loop ends.
        if (!*next) break;
        got.insert(got.end(), (*next)->begin(), (*next)->end());
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(writer.sequence(), 3u);
}

}  // namespace
