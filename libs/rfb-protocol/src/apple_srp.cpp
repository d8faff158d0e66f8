/*
 * Packs the client messages of the Apple SRP exchange and takes the server's replies apart; it
 * computes no cryptography, so ciphertext and proof values arrive ready made. Client messages open
 * with a 32-bit length. In the other direction parse_server_message frames one message and picks
 * its kind, then hands a nested payload to parse_exchange, which pulls the fields out through
 * Reader. Reader keeps a single position, so the order of its calls is the wire format. An
 * incomplete frame asks for more bytes, while a field that overruns its payload is malformed.
 */
#include "rfb_protocol/apple_srp.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"
#include "wire.hpp"

namespace rfb_protocol::apple_srp {

using runtime::Err;
using wire::be16;
using wire::be32;

namespace {
const std::uint8_t kRsa1[4] = {'R', 'S', 'A', '1'};
ProtocolError field_error() {
    return ProtocolError::malformed("Apple SRP field");
}
}  // namespace

// The leading 10 counts the bytes after the four-byte length, so 14 bytes go out in all.
std::array<std::uint8_t, kHelloSize> encode_hello() {
    return {0, 0, 0, 10, 1, 0, 'R', 'S', 'A', '1', 0, 0, 0, 0};
}

runtime::Result<std::size_t, ProtocolError> encode_identity(Bytes ciphertext,
                                                            std::span<std::uint8_t> out) {
    if (ciphertext.size() != kIdentityCiphertextSize)
        return Err{ProtocolError::malformed("Apple SRP identity ciphertext")};
    if (out.size() < kIdentitySize) return Err{ProtocolError::limit("Apple SRP client buffer")};
    // Cleared first because the lines below set only some of the bytes; the rest must go out as
    // zeros, not as leftovers of the caller's buffer.
    std::fill_n(out.begin(), kIdentitySize, std::uint8_t{0});
    wire::put32(&out[0], 650);
    out[4] = 1;
    std::memcpy(&out[6], kRsa1, 4);
    wire::put16(&out[10], 2);
    wire::put16(&out[12], 256);
    std::memcpy(&out[14], ciphertext.data(), ciphertext.size());
    return kIdentitySize;
}

runtime::Result<std::size_t, ProtocolError> encode_proof(Bytes a, Bytes m1,
                                                         std::string_view options, Bytes iv,
                                                         std::span<std::uint8_t> out) {
    // Tested one by one before they are added, so the sum cannot wrap, and m1 and iv each fit
    // their one-byte length.
    if (a.size() >= 65536 || options.size() >= 65536 || m1.size() >= 256 || iv.size() >= 256)
        return Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    const std::size_t body = 2 + a.size() + 1 + m1.size() + 2 + options.size() + 1 + iv.size();
    // B + 4 must fit the u16 field.
    if (body + 4 > 0xFFFF) return Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    // An 18-byte header, the body and 384 trailing zero bytes. With a of 256 bytes, m1 of 64,
    // options of 20 and iv of 16, body is 362 and total 764; the length at offset 0 is then 760,
    // the field at 12 holds 366 and the one at 14 holds 362.
    const std::size_t total = body + 402;
    if (out.size() < total) return Err{ProtocolError::limit("Apple SRP client buffer")};
    std::fill_n(out.begin(), total, std::uint8_t{0});
    std::uint8_t* p = out.data();
    wire::put32(p, static_cast<std::uint32_t>(body + 398));
    p[4] = 1;
    std::memcpy(p + 6, kRsa1, 4);
    wire::put16(p + 10, 2);
    wire::put16(p + 12, static_cast<std::uint16_t>(body + 4));
    wire::put32(p + 14, static_cast<std::uint32_t>(body));
    std::size_t at = 18;
    auto put = [&](const void* src, std::size_t n) {
        // An empty span may carry a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (n) std::memcpy(p + at, src, n);
        at += n;
    };
    wire::put16(p + at, static_cast<std::uint16_t>(a.size()));
    at += 2;
    put(a.data(), a.size());
    p[at++] = static_cast<std::uint8_t>(m1.size());
    put(m1.data(), m1.size());
    wire::put16(p + at, static_cast<std::uint16_t>(options.size()));
    at += 2;
    put(options.data(), options.size());
    p[at++] = static_cast<std::uint8_t>(iv.size());
    put(iv.data(), iv.size());
    return total;
}

runtime::Result<Bytes, ProtocolError> Reader::take(std::size_t n) {
    // Comparing n with what is left avoids pos_ + n, which could wrap. A failed take leaves pos_
    // where it was.
    if (bytes_.size() - pos_ < n) return Err{field_error()};
    Bytes out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}
runtime::Result<std::uint8_t, ProtocolError> Reader::u8() {
    VC_TRY_ASSIGN(Bytes b, take(1));
    return b[0];
}
runtime::Result<std::uint16_t, ProtocolError> Reader::u16() {
    VC_TRY_ASSIGN(Bytes b, take(2));
    return be16(b.data());
}
runtime::Result<std::uint32_t, ProtocolError> Reader::u32() {
    VC_TRY_ASSIGN(Bytes b, take(4));
    return be32(b.data());
}
runtime::Result<std::uint64_t, ProtocolError> Reader::u64() {
    VC_TRY_ASSIGN(Bytes b, take(8));
    return wire::be64(b.data());
}
runtime::Result<Bytes, ProtocolError> Reader::bytes_u8() {
    VC_TRY_ASSIGN(std::uint8_t n, u8());
    return take(n);
}
runtime::Result<Bytes, ProtocolError> Reader::bytes_u16() {
    VC_TRY_ASSIGN(std::uint16_t n, u16());
    return take(n);
}
runtime::Result<std::string_view, ProtocolError> Reader::utf8() {
    VC_TRY_ASSIGN(Bytes b, bytes_u16());
    if (!text::is_valid_utf8(b)) return Err{ProtocolError::malformed("Apple SRP options")};
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

runtime::Result<std::variant<Exchange, Evidence>, ProtocolError> parse_exchange(Bytes payload) {
    if (payload.empty()) return Err{ProtocolError::malformed("Apple SRP payload")};
    Reader r(payload);
    // The first byte tells the two layouts apart. Zero is a tag of its own and is skipped; any
    // other value is already the length of m2 and is read again as such, so 64 means that 64 bytes
    // of m2 follow.
    if (payload[0] == 0) {
        Exchange x;
        VC_TRY(r.u8());
        VC_TRY_ASSIGN(x.modulus, r.bytes_u16());
        VC_TRY_ASSIGN(x.generator, r.bytes_u16());
        VC_TRY_ASSIGN(x.salt, r.bytes_u8());
        VC_TRY_ASSIGN(x.server_public, r.bytes_u16());
        VC_TRY_ASSIGN(x.iterations, r.u64());
        VC_TRY_ASSIGN(x.options, r.utf8());
        return std::variant<Exchange, Evidence>{x};
    }
    Evidence e;
    VC_TRY_ASSIGN(e.m2, r.bytes_u8());
    VC_TRY_ASSIGN(e.second, r.bytes_u8());
    VC_TRY_ASSIGN(e.options, r.utf8());
    VC_TRY_ASSIGN(e.value, r.u32());
    return std::variant<Exchange, Evidence>{e};
}

runtime::Result<ServerSrpMessage, ProtocolError> parse_server_message(
    Bytes b, const decoder::ProtocolLimits& limits) {
    if (b.size() < 4) return Err{ProtocolError::need_more(4 - b.size())};
    // Held in 64 bits so that len + 4 cannot wrap, even for 0xFFFFFFFF.
    const std::uint64_t len = be32(b.data());
    // Refused before waiting for input, so an oversized message fails on its first four bytes.
    // Within the limit, a length of 100 with 40 bytes at hand asks for 64 more.
    if (len > limits.max_srp_message) return Err{ProtocolError::limit("Apple SRP message")};
    if (b.size() < len + 4) return Err{ProtocolError::need_more(len + 4 - b.size())};
    if (len < 6) return Err{ProtocolError::need_more(6 - len)};
    const Bytes body = b.subspan(4, static_cast<std::size_t>(len));
    ServerSrpMessage msg;
    // Counts the length prefix too, so it is the whole span of input this message occupies.
    msg.size = static_cast<std::size_t>(len + 4);
    if (body[0] == 0 && body[1] == 1) {
        const std::uint64_t k = be32(&body[2]);
        // Bytes left in the frame after the key are accepted and ignored.
        if (body.size() < 6 + k) return Err{ProtocolError::malformed("Apple SRP public key")};
        msg.body = PublicKey{body.subspan(6, static_cast<std::size_t>(k))};
        return msg;
    }
    if (body[0] == 0 && body[1] == 0) {
        if (body[2] != 0 || body[3] != 2) return Err{ProtocolError::malformed("Apple SRP step")};
        // Checked before the payload length is read, because a rejection may end right after these
        // six bytes.
        if (body[4] == 0 && body[5] == 0) {
            msg.body = Rejection{};
            return msg;
        }
        if (len < 10) return Err{ProtocolError::need_more(10 - len)};
        const std::uint64_t p = be32(&body[6]);
        if (body.size() < 10 + p) return Err{ProtocolError::malformed("Apple SRP payload")};
        VC_TRY_ASSIGN(auto parsed, parse_exchange(body.subspan(10, static_cast<std::size_t>(p))));
        std::visit([&](auto& v) { msg.body = v; }, parsed);
        return msg;
    }
    return Err{ProtocolError::malformed("Apple SRP message kind")};
}

}  // namespace rfb_protocol::apple_srp
