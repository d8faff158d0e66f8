/*
 * Turns payloads into encrypted records and back, and wraps the two record keys. A record is a
 * two-byte length, then ciphertext over the payload length, the payload, zero padding and a SHA-1
 * MAC. Sealing and opening keep separate cipher contexts and sequence counters, which run on from
 * record to record, so records must be opened in the order in which they were sealed.
 */
#include "vnc_engine_testing/apple_host_records.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

struct HostRecords::Impl {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    std::uint32_t send_seq = 0;
    std::uint32_t recv_seq = 0;
    ~Impl() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

HostRecords::HostRecords(const std::array<std::uint8_t, 16>& k1,
                         const std::array<std::uint8_t, 16>& k2)
    : impl_(std::make_unique<Impl>()) {
    // The contexts are set up once, not per record: CBC then carries the last ciphertext block of
    // one record into the next, and K2 is the IV of the first record alone.
    EVP_EncryptInit_ex(impl_->enc, EVP_aes_128_cbc(), nullptr, k1.data(), k2.data());
    EVP_CIPHER_CTX_set_padding(impl_->enc, 0);
    EVP_DecryptInit_ex(impl_->dec, EVP_aes_128_cbc(), nullptr, k1.data(), k2.data());
    EVP_CIPHER_CTX_set_padding(impl_->dec, 0);
}
HostRecords::~HostRecords() = default;
HostRecords::HostRecords(HostRecords&&) noexcept = default;

namespace {
// The sequence number is hashed as four big-endian bytes but is not sent, so a repeated or
// reordered record gives a different MAC.
Bytes sha1(std::uint32_t seq, const std::uint8_t* p, std::size_t n) {
    const Bytes s = be(seq, 4);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, s.data(), 4);
    EVP_DigestUpdate(ctx, p, n);
    Bytes out(20);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}
}  // namespace

Bytes HostRecords::seal(const Bytes& payload) {
    const std::size_t n = payload.size();
    // Rounds 2 length bytes, payload and 20 MAC bytes up to whole blocks, as cipher padding is
    // off: n = 10 gives 32 with no zeros, n = 11 gives 48 with 15.
    const std::size_t l = (n + 22 + 15) / 16 * 16;
    Bytes body = concat({be(n, 2), payload, Bytes(l - n - 22, 0)});
    const Bytes mac = sha1(impl_->send_seq++, body.data(), body.size());
    body.insert(body.end(), mac.begin(), mac.end());
    Bytes out(l);
    int len = 0;
    EVP_EncryptUpdate(impl_->enc, out.data(), &len, body.data(), static_cast<int>(l));
    return concat({be(l, 2), out});
}

std::optional<Bytes> HostRecords::open(const Bytes& record) {
    if (record.size() < 34) return std::nullopt;
    const std::size_t l = get_be(record.data(), 2);
    if (l + 2 != record.size() || l % 16 != 0) return std::nullopt;
    Bytes body(l);
    int len = 0;
    EVP_DecryptUpdate(impl_->dec, body.data(), &len, record.data() + 2, static_cast<int>(l));
    const Bytes mac = sha1(impl_->recv_seq, body.data(), l - 20);
    if (!std::equal(mac.begin(), mac.end(), body.begin() + static_cast<std::ptrdiff_t>(l - 20))) {
        return std::nullopt;
    }
    ++impl_->recv_seq;
    const std::size_t n = get_be(body.data(), 2);
    // l - 22 is the room for payload, so a 32-byte record can claim 10 bytes at most; a larger n
    // would copy MAC bytes or run past the body.
    if (n + 22 > l) return std::nullopt;
    return Bytes(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

std::optional<Bytes> HostRecords::read(Peer& peer) {
    const Bytes head = peer.read(2);
    if (head.size() != 2) return std::nullopt;
    // A body cut short needs no check here, since open compares the length field with the bytes it
    // got.
    const Bytes body = peer.read(get_be(head.data(), 2));
    return open(concat({head, body}));
}

std::array<std::uint8_t, 32> wrap_material(const std::array<std::uint8_t, 16>& w,
                                           const std::array<std::uint8_t, 16>& k1,
                                           const std::array<std::uint8_t, 16>& k2) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, w.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::array<std::uint8_t, 32> in{};
    std::memcpy(in.data(), k1.data(), 16);
    std::memcpy(in.data() + 16, k2.data(), 16);
    std::array<std::uint8_t, 32> out{};
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 32);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace vnc_test::apple
