/*
 * Converts between integers, BIGNUMs and big-endian byte strings, and wraps the OpenSSL digest and
 * cipher calls the fixtures need. bn turns a string into a BIGNUM owned by Bn; bytes_of and
 * minimal turn one back, at a given width or the shortest. No function keeps state between calls.
 */
#pragma once
// The byte and big-number helpers the Apple host fixtures share: big-endian
// fields, SHA-512, AES-128-ECB blocks, C strings in fixed fields and OpenSSL
// BIGNUMs as byte strings. For the fixtures' sources only.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// Fills from the last byte backwards and drops bits above the width: be(0x12345, 2) gives 23 45.
inline Bytes be(std::uint64_t v, int width) {
    Bytes out(static_cast<std::size_t>(width));
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

inline std::uint64_t get_be(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// Hashes the parts as one run without separators, so {"ab", "c"} and {"a", "bc"} give the same 64
// bytes.
inline Bytes sha512(std::initializer_list<Bytes> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
    Bytes out(64);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

inline Bn bn(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Pads with zeros on the left; width must be at least BN_num_bytes(v).
inline Bytes bytes_of(const BIGNUM* v, std::size_t width) {
    Bytes out(width);
    BN_bn2binpad(v, out.data(), static_cast<int>(width));
    return out;
}
// Drops leading zeros; the value zero becomes an empty string.
inline Bytes minimal(const BIGNUM* v) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
}
inline Bytes padded(const Bytes& v, std::size_t width) {
    Bn n = bn(v);
    return bytes_of(n.get(), width);
}

// Padding is off, so n must be a multiple of 16 and the output is as long as the input.
inline Bytes aes_ecb(const std::array<std::uint8_t, 16>& key, const std::uint8_t* data,
                     std::size_t n, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(n);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data, static_cast<int>(n));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Without a zero byte in the field, all max bytes are taken.
inline std::string c_string(const std::uint8_t* p, std::size_t max) {
    const auto* end = std::find(p, p + max, std::uint8_t{0});
    return std::string(p, end);
}

}  // namespace vnc_test::apple
