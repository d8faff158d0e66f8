/*
 * Checks the engine's login arithmetic against results obtained another way: published DES and AES
 * vectors, and a Diffie-Hellman exchange redone with OpenSSL's plain big number calls. Group makes
 * a fresh prime and group members as wide as that prime, and mod_exp_plain supplies the reference
 * powers. The main exchange test seeds the random source, replays the same seed, derives the key
 * again and decrypts the response, so the replay has to draw its bytes in the engine's order. The
 * remaining tests walk the edges of key length, value range, parity, credential size and random
 * failure.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "vnc_engine/auth.hpp"

using namespace vnc_engine::auth;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// Writes v big-endian and pads it on the left with zeros to exactly len bytes. The fixed width
// matters because the engine compares lengths and hashes the padded secret: 5 in a 64-byte group
// becomes 63 zero bytes and then 05.
std::vector<std::uint8_t> bn_bytes(const BIGNUM* v, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    BN_bn2binpad(v, out.data(), static_cast<int>(len));
    return out;
}

// A random 512-bit safe-enough prime and a server value, built with
// OpenSSL's plain arithmetic (not the Montgomery path under test).
struct Group {
    std::vector<std::uint8_t> p;
    BIGNUM* bn_p = BN_new();
    // The bit count has to be a multiple of 8, since the byte width is bits / 8: 512 gives 64
    // bytes. A prime of exactly that many bits has a non-zero first byte, so p is minimally
    // encoded.
    Group(int bits = 512) {
        BN_generate_prime_ex(bn_p, bits, 0, nullptr, nullptr, nullptr);
        p = bn_bytes(bn_p, static_cast<std::size_t>(bits / 8));
    }
    ~Group() { BN_free(bn_p); }
    // Returns p - k at the width of p. minus(1) is p - 1, the value at the upper edge that the
    // engine has to refuse.
    std::vector<std::uint8_t> minus(unsigned long k) const {
        BIGNUM* v = BN_dup(bn_p);
        BN_sub_word(v, k);
        auto out = bn_bytes(v, p.size());
        BN_free(v);
        return out;
    }
    std::vector<std::uint8_t> word(unsigned long w) const {
        BIGNUM* v = BN_new();
        BN_set_word(v, w);
        auto out = bn_bytes(v, p.size());
        BN_free(v);
        return out;
    }
};

// Reference for base^exp mod mod, using OpenSSL's simple routine, which works by ordinary
// reduction. The result is padded to the modulus width, so it can be compared byte for byte with
// the engine's output or hashed as the shared secret.
std::vector<std::uint8_t> mod_exp_plain(const std::vector<std::uint8_t>& base,
                                        const std::vector<std::uint8_t>& exp,
                                        const std::vector<std::uint8_t>& mod) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
    BIGNUM* m = BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_mod_exp_simple(r, b, e, m, ctx);
    auto out = bn_bytes(r, mod.size());
    BN_free(b), BN_free(e), BN_free(m), BN_free(r), BN_CTX_free(ctx);
    return out;
}

}  // namespace

// Mirroring swaps bit 7 with bit 0 and so on: key byte 0x13 is 00010011, which reversed is
// 11001000, the 0xC8 that starts the password.
TEST(VncAuthentication, MatchesTheDesReferenceVectorWithMirroredKeyBits) {
    // FIPS 46 example: key 13 34 57 79 9B BC DF F1 encrypts 0123456789ABCDEF
    // to 85E813540F0AB405. The password is that key with each byte's bits
    // mirrored, as VNC Authentication does.
    const std::vector<std::uint8_t> password = {0xC8, 0x2C, 0xEA, 0x9E, 0xD9, 0x3D, 0xFB, 0x8F};
    // Both halves hold the same plaintext block. Equal ciphertext in both halves of the answer
    // shows that the second block does not depend on the first, so there is no chaining.
    const std::uint8_t challenge[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    auto answer = encrypt_vnc_challenge(std::span<const std::uint8_t, 16>(challenge), password);
    ASSERT_TRUE(answer) << answer.error().text();
    const std::uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    EXPECT_EQ(0, std::memcmp(answer->data(), expected, 8));
    EXPECT_EQ(0, std::memcmp(answer->data() + 8, expected, 8));

    // Bytes past the eighth are ignored.
    auto longer = password;
    longer.push_back('x');
    auto answer2 = encrypt_vnc_challenge(std::span<const std::uint8_t, 16>(challenge), longer);
    EXPECT_EQ(*answer, *answer2);
}

TEST(VncAuthentication, EmptyPasswordIsAnAllZeroKey) {
    std::uint8_t challenge[16] = {};
    auto empty = encrypt_vnc_challenge(std::span<const std::uint8_t, 16>(challenge), {});
    const std::vector<std::uint8_t> zeros(8, 0);
    auto zero = encrypt_vnc_challenge(std::span<const std::uint8_t, 16>(challenge), zeros);
    // Both results have to hold a value before they are dereferenced in the comparison.
    ASSERT_TRUE(empty && zero);
    EXPECT_EQ(*empty, *zero);
}

TEST(AppleInputCipher, RoundTripsAndCopiesIndependently) {
    std::uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    AppleInputCipher cipher{std::span<const std::uint8_t, 16>(key)};
    // FIPS 197 appendix C.1.
    std::uint8_t block[16];
    // The largest value is 15 * 0x11 = 255, so the block runs 00, 11, 22 up to FF without
    // overflowing a byte.
    for (int i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(i * 0x11);
    const std::uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    // Encrypting through the copy and decrypting through the original proves that both carry the
    // same key and that using one does not disturb the other.
    AppleInputCipher copy = cipher;
    copy.encrypt_block(block);
    EXPECT_EQ(0, std::memcmp(block, expected, 16));
    cipher.decrypt_block(block);
    // The block was changed in place, so byte 1 is back at its plaintext value 1 * 0x11 after the
    // round trip.
    EXPECT_EQ(block[1], 0x11);
}

TEST(AppleDiffieHellman, ResponseMatchesAnIndependentComputation) {
    Group group;
    // Any value from 2 to p - 2 would do; this one is far below a 512-bit prime.
    const auto B = group.word(123456789);
    AppleDhChallenge challenge{2, group.p, B};
    runtime::SeededRandom random(42);
    auto response = build_apple_dh_response(challenge, bytes_of("alice"), {}, random);
    ASSERT_TRUE(response) << response.error().text();
    const std::size_t L = group.p.size();
    // The response is 128 bytes of encrypted credentials followed by our public value at the
    // modulus width, here 128 + 64 = 192 bytes.
    ASSERT_EQ(response->response.size(), 128 + L);

    // Replay the seeded source: L bytes of exponent (in range at the first
    // draw for this seed), then the 128-byte padding.
    runtime::SeededRandom replay(42);
    // The sizes and the order of these two draws have to match the engine's. Drawing the padding
    // first would give another exponent and every comparison below would fail.
    std::vector<std::uint8_t> x(L), pad(128);
    ASSERT_TRUE(replay.fill(x));
    ASSERT_TRUE(replay.fill(pad));

    // A = 2^x mod p is what the host receives, and K = B^x mod p is the secret both sides reach.
    const auto A = mod_exp_plain(group.word(2), x, group.p);
    const auto K = mod_exp_plain(B, x, group.p);
    EXPECT_EQ(0, std::memcmp(response->response.data() + 128, A.data(), L));

    std::uint8_t key[16];
    unsigned len = 0;
    // The AES key is the MD5 digest of K including its leading zero bytes. MD5 yields 16 bytes,
    // just the AES-128 key length.
    EVP_Digest(K.data(), K.size(), key, &len, EVP_md5(), nullptr);
    AppleInputCipher reference{std::span<const std::uint8_t, 16>(key)};
    std::vector<std::uint8_t> plain(response->response.data(), response->response.data() + 128);
    // The 128 bytes are eight blocks decrypted one by one with no chaining value, which works
    // because each was encrypted on its own.
    for (std::size_t off = 0; off < 128; off += 16)
        reference.decrypt_block(std::span<std::uint8_t, 16>(plain.data() + off, 16));
    // Building the string from a pointer stops at the first zero byte, so this also checks the
    // terminator right after the five letters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data())), "alice");
    EXPECT_EQ(plain[64], 0);  // empty password
    // The rest keeps the random fill.
    EXPECT_EQ(0, std::memcmp(plain.data() + 6, pad.data() + 6, 58));
    // The user name field is bytes 0 to 63 and the password field 64 to 127. "alice" and its
    // terminator take 6 bytes and leave 58 random ones; the empty password takes one and leaves
    // 63.
    EXPECT_EQ(0, std::memcmp(plain.data() + 65, pad.data() + 65, 63));

    // The returned input cipher is keyed with the same digest.
    std::uint8_t probe[16] = {1, 2, 3}, probe2[16] = {1, 2, 3};
    response->input_cipher.encrypt_block(probe);
    reference.encrypt_block(probe2);
    EXPECT_EQ(0, std::memcmp(probe, probe2, 16));
}

TEST(AppleDiffieHellman, RefusesBadChallengesWithTheirReasons) {
    Group group;
    const auto L = group.p.size();
    struct Case {
        std::uint16_t g;
        std::vector<std::uint8_t> p, b;
        std::string message;
    };
    // Shifting the prime right by one byte keeps the length at 64, and forcing the last bit keeps
    // it odd. The leading zero is then the one thing left to refuse.
    auto with_leading_zero = group.p;
    with_leading_zero.insert(with_leading_zero.begin(), 0);
    with_leading_zero.pop_back();
    with_leading_zero.back() |= 1;
    const std::string prefix = "invalid Apple DH challenge: ";
    // Each entry breaks one rule and keeps the others, so the message names the rule under test.
    // Lengths 63 and 513 lie just outside the range whose ends, 64 and 512, other tests accept.
    // Public values 1 and p - 1 lie just outside the valid range.
    std::vector<Case> cases = {
        {2, std::vector<std::uint8_t>(63, 0xFF), std::vector<std::uint8_t>(63, 1),
         prefix + "key length is outside the supported range"},
        {2, std::vector<std::uint8_t>(513, 0xFF), std::vector<std::uint8_t>(513, 1),
         prefix + "key length is outside the supported range"},
        {2, group.p, std::vector<std::uint8_t>(L - 1, 1),
         prefix + "public key length does not match modulus length"},
        {2, with_leading_zero, group.word(5),
         prefix + "modulus must be a minimally encoded odd integer"},
        {1, group.p, group.word(5), prefix + "generator is outside the valid range"},
        {2, group.p, group.word(1), prefix + "server public value is outside the valid range"},
        {2, group.p, group.minus(1), prefix + "server public value is outside the valid range"},
    };
    // Clearing the low bit of an odd prime gives p - 1, which has the same length and first byte
    // but is even.
    auto even = group.p;
    even.back() &= 0xFE;
    cases.push_back(
        {2, even, group.word(5), prefix + "modulus must be a minimally encoded odd integer"});
    for (const auto& c : cases) {
        // No random source is passed, so the default argument applies; these challenges are
        // refused whatever it would deliver.
        auto r = build_apple_dh_response({c.g, c.p, c.b}, bytes_of("u"), bytes_of("p"));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, SessionErrorKind::Protocol);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(invalid_apple_dh().message,
              prefix + "server public value is outside the valid range");
}

TEST(AppleDiffieHellman, LargestKeyLengthIsAccepted) {
    // The exchange only needs an odd modulus; primality is the host's concern.
    std::vector<std::uint8_t> p(512, 0xFF);
    // The server value is 77 padded to 512 bytes, since its length has to equal the modulus
    // length.
    std::vector<std::uint8_t> b(512, 0);
    b.back() = 77;
    auto r = build_apple_dh_response({2, p, b}, bytes_of("u"), bytes_of("p"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->response.size(), 128u + 512u);
}

TEST(AppleDiffieHellman, CredentialLengthsAndRandomFailures) {
    Group group;
    AppleDhChallenge challenge{2, group.p, group.word(99)};
    // A 64-byte field holds 63 bytes and the terminating zero, so 63 is the longest name accepted
    // and one more letter is refused.
    const std::string name63(63, 'n');
    EXPECT_TRUE(build_apple_dh_response(challenge, bytes_of(name63), bytes_of("pw")));
    auto too_long = build_apple_dh_response(challenge, bytes_of(name63 + "n"), bytes_of("pw"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, SessionErrorKind::AuthenticationRejected);
    EXPECT_EQ(too_long.error().message, "Apple DH username and password must each fit in 63 bytes");
    EXPECT_EQ(too_long.error().hint, FailureHint(FailureHint::Tag::CredentialsTooLong));

    runtime::FailingRandom failing;
    auto no_random = build_apple_dh_response(challenge, bytes_of("u"), bytes_of("p"), failing);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error().message,
              "OS random source failed while creating Apple DH credentials");

    // Two responses for the same inputs differ (fresh exponent and padding).
    auto one = build_apple_dh_response(challenge, bytes_of("u"), {});
    auto two = build_apple_dh_response(challenge, bytes_of("u"), {});
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(one->response == two->response);
}

TEST(Montgomery, RefusesEvenModuli) {
    const std::uint8_t even[] = {0x10, 0x00};
    const std::uint8_t odd[] = {0x10, 0x01};
    // Montgomery reduction needs an inverse of the modulus modulo a power of two, which exists
    // only for odd numbers. 0x1000 is even and gives no parameters, while 0x1001 does.
    EXPECT_FALSE(montgomery_params(even).has_value());
    auto params = montgomery_params(odd);
    ASSERT_TRUE(params.has_value());
    const std::uint8_t base[] = {3}, exp[] = {5};
    std::uint8_t out[2];
    ASSERT_TRUE(params->mod_exp(base, exp, out));
    // 3^5 = 243 is below the modulus 4097, so nothing is reduced. The two output bytes are
    // big-endian, 00 F3, and 0 * 256 + 243 is compared.
    EXPECT_EQ(out[0] * 256 + out[1], 243);
}
