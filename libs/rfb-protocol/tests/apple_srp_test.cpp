// Apple SRP message writers and the reader of server messages.

#include <gtest/gtest.h>

#include "rfb_protocol/apple_srp.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::apple_srp;
using Buf = std::vector<std::uint8_t>;

namespace {
// Prepends the body's size as a 4-byte big-endian length that does not count itself, so an 8-byte
// body becomes a 12-byte message.
Buf message(const Buf& body) {
    Buf m{static_cast<std::uint8_t>(body.size() >> 24),
          static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
// Wraps a payload in a step body: ten fixed bytes, the last two being the payload's big-endian
// length. Only the low byte of that length is filled in, so payloads must stay at or under 255
// bytes.
Buf step(const Buf& payload) {
    Buf b{0, 0, 0, 2, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    return message(b);
}
const decoder::ProtocolLimits kLimits{};
}  // namespace

// The length 0x0A covers the ten bytes after the prefix, giving 14 in total.
TEST(AppleSrp, Hello) {
    const auto h = encode_hello();
    EXPECT_EQ(Buf(h.begin(), h.end()),
              (Buf{0, 0, 0, 0x0A, 1, 0, 0x52, 0x53, 0x41, 0x31, 0, 0, 0, 0}));
}

// The 654 bytes are the 4-byte length and the 0x028A (650) bytes it counts: the header ends at
// offset 14, the 256-byte ciphertext at 270, and 384 zeros fill the rest.
TEST(AppleSrp, Identity) {
    Buf out(654);
    EXPECT_EQ(encode_identity(Buf(255, 1), out).error(),
              ProtocolError::malformed("Apple SRP identity ciphertext"));
    EXPECT_EQ(encode_identity(Buf(257, 1), out).error(),
              ProtocolError::malformed("Apple SRP identity ciphertext"));
    // One byte short, with a ciphertext of the right size so that only the buffer can be the
    // reason for the refusal.
    Buf small(653);
    EXPECT_EQ(encode_identity(Buf(256, 1), small).error(),
              ProtocolError::limit("Apple SRP client buffer"));
    ASSERT_EQ(*encode_identity(Buf(256, 7), out), 654u);
    EXPECT_EQ(Buf(out.begin(), out.begin() + 14),
              (Buf{0, 0, 2, 0x8A, 1, 0, 'R', 'S', 'A', '1', 0, 2, 1, 0}));
    EXPECT_EQ(out[14], 7);
    EXPECT_EQ(out[269], 7);
    EXPECT_EQ(out[270], 0);
    EXPECT_EQ(out[653], 0);
}

TEST(AppleSrp, Proof) {
    // Filled with 0xEE so that the zero tail checked below must have been written by the encoder.
    Buf out(882, 0xEE);
    const Buf a(384, 0xA1), m1(64, 0xB2), iv(16, 0xC3);
    ASSERT_EQ(*encode_proof(a, m1, "0123456789", iv, out), 882u);
    // The lengths nest: 0x036E (878) counts everything after the prefix, 0x01E0 (480) the four
    // fields with their own lengths, 386 + 65 + 12 + 17, and 0x01E4 is that plus 4.
    EXPECT_EQ(Buf(out.begin(), out.begin() + 18), (Buf{0, 0, 0x03, 0x6E, 1, 0, 'R', 'S', 'A', '1',
                                                       0, 2, 0x01, 0xE4, 0, 0, 0x01, 0xE0}));
    EXPECT_EQ(Buf(out.begin() + 18, out.begin() + 21), (Buf{0x01, 0x80, 0xA1}));
    EXPECT_EQ(out[18 + 2 + 384], 64);
    // The text has a 2-byte length, and offset 470 is its low byte; the 64 and 16 of the
    // neighbouring fields are 1-byte lengths.
    EXPECT_EQ(out[18 + 2 + 384 + 1 + 64 + 1], 10);
    EXPECT_EQ(out[18 + 2 + 384 + 1 + 64 + 2], '0');
    EXPECT_EQ(out[18 + 2 + 384 + 1 + 64 + 2 + 10], 16);
    EXPECT_EQ(out[497], 0xC3);
    EXPECT_EQ(Buf(out.begin() + 498, out.end()), Buf(384, 0));
    Buf small(881);
    EXPECT_EQ(encode_proof(a, m1, "0123456789", iv, small).error(),
              ProtocolError::limit("Apple SRP client buffer"));
    // Large enough for either message below, so the errors come from lengths that do not fit their
    // fields: 256 in one byte, 65536 in two.
    Buf big(70000);
    EXPECT_EQ(encode_proof(a, Buf(256, 0), "", iv, big).error().kind,
              ProtocolErrorKind::DimensionsOverflow);
    EXPECT_EQ(encode_proof(Buf(65536, 0), m1, "", iv, big).error().kind,
              ProtocolErrorKind::DimensionsOverflow);
}

TEST(AppleSrp, ServerMessages) {
    EXPECT_EQ(parse_server_message(Buf{0, 0}, kLimits).error(), ProtocolError::need_more(2));
    EXPECT_EQ(parse_server_message(Buf{0, 0, 0, 8, 0}, kLimits).error(),
              ProtocolError::need_more(7));
    // Over the limit: refused before the body is looked at.
    EXPECT_EQ(parse_server_message(Buf{0, 1, 0, 1}, kLimits).error(),
              ProtocolError::limit("Apple SRP message"));
    // The frame is complete, yet its 3-byte body is too short to read; the count then tells what
    // the body lacks, not what the connection still owes.
    EXPECT_EQ(parse_server_message(message({0, 0, 0}), kLimits).error(),
              ProtocolError::need_more(3));

    auto r = parse_server_message(message({0, 0, 0, 2, 0, 0, 0, 0}), kLimits);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(std::holds_alternative<Rejection>(r->body));
    EXPECT_EQ(r->size, 12u);

    // The declared key length is 3, so the trailing 0xFF must not become part of the key.
    Buf key = message({0, 1, 0, 0, 0, 3, 0xD1, 0xD2, 0xD3, 0xFF});
    r = parse_server_message(key, kLimits);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(std::get<PublicKey>(r->body).key.size(), 3u);
    EXPECT_EQ(parse_server_message(message({0, 1, 0, 0, 0, 5, 1, 2, 3}), kLimits).error(),
              ProtocolError::malformed("Apple SRP public key"));
    EXPECT_EQ(parse_server_message(message({0, 0, 0, 3, 0, 1}), kLimits).error(),
              ProtocolError::malformed("Apple SRP step"));
    EXPECT_EQ(parse_server_message(message({0, 2, 0, 0, 0, 0}), kLimits).error(),
              ProtocolError::malformed("Apple SRP message kind"));
    // The body stops just before the 2-byte payload length, which is what the reader asks for.
    EXPECT_EQ(parse_server_message(message({0, 0, 0, 2, 0, 1, 0, 0}), kLimits).error(),
              ProtocolError::need_more(2));
    EXPECT_EQ(parse_server_message(message({0, 0, 0, 2, 0, 1, 0, 0, 0, 9, 0}), kLimits).error(),
              ProtocolError::malformed("Apple SRP payload"));
}

TEST(AppleSrp, ExchangeAndEvidence) {
    // After one lead byte come modulus and generator with 2-byte lengths, the salt with a 1-byte
    // length, the server's public value with a 2-byte length, an 8-byte iteration count (0x03E8 is
    // 1000) and the text with a 2-byte length. The final 0xEE is left over and must be tolerated.
    const Buf exchange{0, 0, 2, 0xAA, 0xBB, 0, 1,    2,    1, 0x5A, 0,   1,   0xCC,
                       0, 0, 0, 0,    0,    0, 0x03, 0xE8, 0, 2,    'o', 'k', 0xEE};
    // The parsed message views the bytes it came from: they stay alive.
    const Buf exchange_message = step(exchange);
    auto r = parse_server_message(exchange_message, kLimits);
    ASSERT_TRUE(r.is_ok()) << r.error().text();
    const auto& x = std::get<Exchange>(r->body);
    EXPECT_EQ(x.modulus.size(), 2u);
    EXPECT_EQ(x.generator[0], 2);
    EXPECT_EQ(x.salt[0], 0x5A);
    EXPECT_EQ(x.server_public[0], 0xCC);
    EXPECT_EQ(x.iterations, 1000u);
    EXPECT_EQ(x.options, "ok");

    // The step header has the same form as for the exchange, so only the payload can tell the two
    // apart: this one opens with the nonzero length of m2, the exchange with 0.
    const Buf evidence{2, 0x11, 0x22, 1, 0x33, 0, 1, 'x', 0, 0, 0, 9};
    const Buf evidence_message = step(evidence);
    r = parse_server_message(evidence_message, kLimits);
    ASSERT_TRUE(r.is_ok());
    const auto& e = std::get<Evidence>(r->body);
    EXPECT_EQ(e.m2.size(), 2u);
    EXPECT_EQ(e.m2[1], 0x22);
    EXPECT_EQ(e.second[0], 0x33);
    EXPECT_EQ(e.options, "x");
    EXPECT_EQ(e.value, 9u);

    EXPECT_EQ(parse_exchange({}).error(), ProtocolError::malformed("Apple SRP payload"));
    Buf bad_text = exchange;
    // Offset 23 is the 'o' of the options; 0xC0 can never occur in valid UTF-8.
    bad_text[23] = 0xC0;
    EXPECT_EQ(parse_exchange(bad_text).error(), ProtocolError::malformed("Apple SRP options"));
    // Twenty bytes leave seven of the eight iteration bytes, which start at offset 13.
    EXPECT_EQ(parse_exchange(Buf(exchange.begin(), exchange.begin() + 20)).error(),
              ProtocolError::malformed("Apple SRP field"));
    // Past the lead byte, the length 0x0102 claims 258 bytes and none follow.
    EXPECT_EQ(parse_exchange(Buf{3, 1, 2}).error(), ProtocolError::malformed("Apple SRP field"));
}
