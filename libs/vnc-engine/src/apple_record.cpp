/*
 * Seals and opens a stream of length-prefixed, encrypted records: a cleartext 16-bit length, then
 * an AES-128-CBC body holding the payload's length, the payload, padding and a SHA-1 digest. The
 * writer and the reader each keep a running CBC chain and a sequence number, so records must be
 * opened in exactly the order they were sealed. The opener gathers received bytes and feeds whole
 * records through the reader into a receive buffer; the sealer does the reverse for outgoing
 * bytes. Both directions start from one pair of 16-byte blocks unwrapped from 32 bytes of key
 * material.
 */
#include "vnc_engine/apple_record.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace vnc_engine::apple_record {

template <class T>
using Result = runtime::Result<T, SessionError>;

namespace {

SessionError record_error(const char* message) {
    return SessionError::protocol(message);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-128-CBC context whose chain continues across calls: the chaining
// value of each record is the last ciphertext block of the one before.
CipherCtx cbc(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
              bool encrypt) {
    // A failure yields a null context instead of an error. The constructors store it as it is, and
    // run_cbc then makes the first seal or open fail.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                                  encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    // Records are already whole blocks. With padding on, decryption would hold back the last block
    // and run_cbc would see fewer bytes than it passed in.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Works in place and never finalises the context, which is what keeps the chain running into the
// next record. A length that is not a multiple of 16 leaves bytes inside the context, so the count
// differs and the answer is false.
bool run_cbc(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t length) {
    int out = 0;
    return ctx && EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1 &&
           static_cast<std::size_t>(out) == length;
}

// Big-endian: the bytes 0x01 0x20 read as 288.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Hashes the sequence number, big-endian, ahead of the plaintext body; number 258 goes in as 00 00
// 01 02. Both ends count records themselves, so a dropped, repeated or reordered record fails the
// comparison although the number is never sent.
std::array<std::uint8_t, kMacSize> record_mac(std::uint32_t sequence, Bytes body) {
    const std::uint8_t seq[4] = {
        static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
        static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
    std::array<std::uint8_t, kMacSize> mac{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, seq, sizeof seq);
    EVP_DigestUpdate(ctx, body.data(), body.size());
    EVP_DigestFinal_ex(ctx, mac.data(), &len);
    EVP_MD_CTX_free(ctx);
    return mac;
}

// Runs on the cleartext length before a record is waited for, so a bad length ends the stream at
// once. A length of 40 fails because it leaves 8 over a whole block.
Result<void> check_header(std::uint16_t length) {
    if (length % 16 != 0 || length < kMinBody || length > kMaxBody) {
        return runtime::Err{record_error("encrypted record has an unusable length")};
    }
    return {};
}

// ---- writer ----

struct AppleRecordWriter::Cipher {
    CipherCtx ctx;
};

// The writer keeps a pointer to the random source, so a source passed in must outlive it.
AppleRecordWriter::AppleRecordWriter(std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv,
                                     runtime::RandomSource* random)
    : cipher_(std::make_unique<Cipher>()), random_(&runtime::random_or_os(random)) {
    cipher_->ctx = cbc(key, iv, true);
}
AppleRecordWriter::AppleRecordWriter(AppleRecordWriter&&) noexcept = default;
AppleRecordWriter& AppleRecordWriter::operator=(AppleRecordWriter&&) noexcept = default;
AppleRecordWriter::~AppleRecordWriter() = default;  // EVP_CIPHER_CTX_free cleanses the key

// Lays the record out in `out` and encrypts it there, answering the bytes written, prefix
// included. The digest covers the length word, payload and padding, so it must be computed after
// the padding is filled and before encryption.
Result<std::size_t> AppleRecordWriter::seal(Bytes payload, std::span<std::uint8_t> out) {
    const std::size_t n = payload.size();
    if (n > kMaxPayload) {
        return runtime::Err{record_error("payload is too large for one encrypted record")};
    }
    const std::size_t l = body_length(n);
    if (out.size() < l + 2) {
        return runtime::Err{record_error("buffer is too small for the encrypted record")};
    }
    std::uint8_t* body = out.data() + 2;
    put16(out.data(), l);
    put16(body, n);
    // memmove allows the payload to lie in `out` already, but not over its first four bytes, which
    // are written by now.
    if (n) std::memmove(body + 2, payload.data(), n);
    // 22 is the 2-byte length word plus the 20-byte digest: a 32-byte body with a 5-byte payload
    // gets 5 bytes of padding.
    const std::size_t padding = l - n - 22;
    if (padding && random_->fill(std::span<std::uint8_t>(body + 2 + n, padding)).is_err()) {
        return runtime::Err{record_error("OS random source failed while padding a record")};
    }
    const auto mac = record_mac(sequence_, Bytes(body, l - kMacSize));
    std::memcpy(body + l - kMacSize, mac.data(), kMacSize);
    if (!run_cbc(cipher_ ? cipher_->ctx.get() : nullptr, body, l)) {
        return runtime::Err{record_error("buffer is too small for the encrypted record")};
    }
    // Moves on only after a sealed record, in step with the reader's own count.
    ++sequence_;
    return l + 2;
}

// Appends to `out`, one record per kMaxPayload bytes. `bytes` must not view `out`, since growing
// it can move its storage.
Result<void> AppleRecordWriter::seal_all(Bytes bytes, std::vector<std::uint8_t>& out) {
    std::size_t off = 0;
    // The body runs once even for empty input, which gives one record with an empty payload.
    do {
        const std::size_t n = std::min(kMaxPayload, bytes.size() - off);
        const std::size_t at = out.size();
        out.resize(at + body_length(n) + 2);
        VC_TRY_ASSIGN(std::size_t written, seal(bytes.subspan(off, n), std::span(out).subspan(at)));
        out.resize(at + written);
        off += n;
    } while (off < bytes.size());
    return {};
}

// ---- reader ----

struct AppleRecordReader::Cipher {
    CipherCtx ctx;
};

AppleRecordReader::AppleRecordReader(std::span<const std::uint8_t, 16> key,
                                     std::span<const std::uint8_t, 16> iv)
    : cipher_(std::make_unique<Cipher>()), scratch_(new std::uint8_t[kMaxBody]()) {
    cipher_->ctx = cbc(key, iv, false);
}
AppleRecordReader::AppleRecordReader(AppleRecordReader&&) noexcept = default;
AppleRecordReader& AppleRecordReader::operator=(AppleRecordReader&&) noexcept = default;
AppleRecordReader::~AppleRecordReader() {
    // A moved-from reader has no scratch left to wipe.
    if (scratch_) OPENSSL_cleanse(scratch_.get(), kMaxBody);
}

// Takes exactly one whole record; the length prefix is skipped, not compared. The answer views the
// reader's scratch and holds only until the next open. After a failed digest the reader cannot
// retry, because the chain has already moved past the record.
Result<Bytes> AppleRecordReader::open(Bytes record) {
    if (record.size() < 2 || record.size() == 2 || (record.size() - 2) % 16 != 0) {
        return runtime::Err{record_error("encrypted record is not a whole number of blocks")};
    }
    if (record.size() > kMaxRecord) {
        return runtime::Err{record_error("encrypted record exceeds the maximum size")};
    }
    const std::size_t l = record.size() - 2;
    // Too short to hold the length word and the MAC: no header allows it.
    if (l < kMinBody) return runtime::Err{record_error("encrypted record has an unusable length")};
    std::uint8_t* body = scratch_.get();
    std::memcpy(body, record.data() + 2, l);
    if (!run_cbc(cipher_ ? cipher_->ctx.get() : nullptr, body, l)) {
        return runtime::Err{record_error("encrypted record exceeds the maximum size")};
    }
    const auto mac = record_mac(sequence_, Bytes(body, l - kMacSize));
    // Compares in constant time, so timing does not tell how many bytes matched.
    if (CRYPTO_memcmp(mac.data(), body + l - kMacSize, kMacSize) != 0) {
        return runtime::Err{record_error(
            "encrypted record failed authentication, so the stream is corrupt or forged")};
    }
    ++sequence_;
    const std::size_t n = be16(body);
    // A 32-byte body leaves 12 bytes before the digest, so it can declare at most 10 bytes of
    // payload.
    if (n > kMaxPayload || n + 2 > l - kMacSize) {
        return runtime::Err{record_error("encrypted record declares an impossible payload")};
    }
    return Bytes(body + 2, n);
}

Result<std::variant<AppleRecordReader::NeedMore, AppleRecordReader::Opened>>
AppleRecordReader::open_next(Bytes pending) {
    // NeedMore carries the bytes still missing: 1 when one byte is pending, 24 when 10 bytes are
    // pending and the header says 32.
    if (pending.size() < 2) return NeedMore{2 - pending.size()};
    const std::uint16_t l = be16(pending.data());
    VC_TRY(check_header(l));
    if (pending.size() < std::size_t{l} + 2) return NeedMore{std::size_t{l} + 2 - pending.size()};
    VC_TRY_ASSIGN(Bytes payload, open(pending.first(std::size_t{l} + 2)));
    return Opened{std::size_t{l} + 2, payload};
}

// ---- keys ----

Unwrap unwrap_with(const auth::AppleInputCipher& wrapping) {
    // Captures the cipher by reference, so it must outlive the returned function.
    return [&wrapping](std::span<std::uint8_t, 16> block) { wrapping.decrypt_block(block); };
}

namespace {

// The two halves of the material, copied and then unwrapped separately, so the caller's bytes stay
// unchanged. The copies are wiped when the scope ends.
struct Keys {
    std::array<std::uint8_t, 16> k1{};
    std::array<std::uint8_t, 16> k2{};
    Keys(std::span<const std::uint8_t, 32> material, const Unwrap& unwrap) {
        std::memcpy(k1.data(), material.data(), 16);
        std::memcpy(k2.data(), material.data() + 16, 16);
        unwrap(k1);
        unwrap(k2);
    }
    ~Keys() {
        OPENSSL_cleanse(k1.data(), k1.size());
        OPENSSL_cleanse(k2.data(), k2.size());
    }
};

}  // namespace

AppleRecordLayer install_record_layer(std::span<const std::uint8_t, 32> material,
                                      const Unwrap& unwrap, runtime::RandomSource* random) {
    // k1 is the key and k2 the first chaining value for both directions; each direction then
    // advances its own chain.
    const Keys keys(material, unwrap);
    return AppleRecordLayer{AppleRecordReader(keys.k1, keys.k2),
                            AppleRecordWriter(keys.k1, keys.k2, random)};
}

auth::AppleInputCipher record_input_cipher(std::span<const std::uint8_t, 32> material,
                                           const Unwrap& unwrap) {
    const Keys keys(material, unwrap);
    return auth::AppleInputCipher(keys.k1);
}

// ---- opener ----

AppleRecordOpener::AppleRecordOpener(AppleRecordReader reader) : reader_(std::move(reader)) {
    pending_.reserve(2 * kMaxRecord - 4);
}

void AppleRecordOpener::push(Bytes received) {
    pending_.insert(pending_.end(), received.begin(), received.end());
}

// Answers nothing both when the record is incomplete and when `room` cannot take the whole record,
// prefix included. The payload views the reader's scratch, not pending_, so a later push leaves it
// intact.
Result<std::optional<Bytes>> AppleRecordOpener::next(std::size_t room) {
    const Bytes rest = Bytes(pending_).subspan(start_);
    auto wait = [&]() -> Result<std::optional<Bytes>> {
        // Keep the unread bytes at the front so the list does not creep.
        if (start_ > 0) {
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        return std::optional<Bytes>{};
    };
    if (rest.size() < 2) return wait();
    const std::uint16_t l = be16(rest.data());
    VC_TRY(check_header(l));
    const std::size_t whole = std::size_t{l} + 2;
    if (rest.size() < whole || room < whole) return wait();
    VC_TRY_ASSIGN(Bytes payload, reader_.open(rest.first(whole)));
    // Opened bytes are only skipped here; the erase waits until nothing more can be opened, so a
    // burst of records costs one move.
    start_ += whole;
    return std::optional<Bytes>{payload};
}

Result<void> AppleRecordOpener::drain(session_core::buffer::FixedIoBuffer& receive) {
    for (;;) {
        VC_TRY_ASSIGN(std::optional<Bytes> payload, next(receive.capacity() - receive.len()));
        // Tests for a missing record, not an empty payload: an empty one appends nothing and the
        // loop goes on.
        if (!payload) return {};
        if (receive.append(*payload).is_err()) {
            return runtime::Err{record_error("receive buffer too small for a decrypted record")};
        }
    }
}

// ---- sealer ----

AppleRecordSealer::AppleRecordSealer(AppleRecordWriter writer)
    : writer_(std::move(writer)), out_(new std::uint8_t[kMaxRecord]()) {}

// Seals at most one record, so a fuller scratch needs further calls, and an empty one still gives
// a record. The answer views out_ and is overwritten by the next call.
Result<Bytes> AppleRecordSealer::seal_from(session_core::buffer::FixedIoBuffer& scratch) {
    const Bytes readable = scratch.readable();
    const std::size_t n = std::min(readable.size(), kMaxPayload);
    VC_TRY_ASSIGN(std::size_t length,
                  writer_.seal(readable.first(n), std::span<std::uint8_t>(out_.get(), kMaxRecord)));
    // Consumed only after sealing succeeded, so a failed seal leaves the bytes queued.
    if (n && scratch.consume(n).is_err()) {
        return runtime::Err{record_error("buffer is too small for the encrypted record")};
    }
    return Bytes(out_.get(), length);
}

}  // namespace vnc_engine::apple_record
