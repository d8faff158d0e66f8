/*
 * Checks signature verification with keys made on the spot, so no key or signature is stored in
 * the tests. The helper `check` takes the route of a caller: it decodes the key, decodes the
 * signature, then verifies the data, and passes on the first error. Negative cases change one
 * input at a time and compare the exact error constant. The last test goes below that level and
 * rewrites single bytes inside the encoded lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater/minisign.hpp"
#include "updater_testing/fixtures.hpp"

namespace updater::minisign {
namespace {

using updater_test::SigningKey;

// The result only views the string's bytes, so the string must outlive every use of the span.
std::span<const std::byte> bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

runtime::Result<void, std::string> check(const std::string& key_base64,
                                         const std::string& signature_base64,
                                         const std::string& data) {
    // The key is decoded before the signature, so if both were malformed the key's error would be
    // the one returned. The table below therefore spoils only one at a time.
    VC_TRY_ASSIGN(const PublicKey key, PublicKey::from_base64_file(key_base64));
    VC_TRY_ASSIGN(const Signature signature, Signature::from_base64_file(signature_base64));
    return verify(key, signature, bytes(data));
}

TEST(Minisign, AcceptsPrehashedAndLegacySignatures) {
    const SigningKey key;
    const std::string data = "the archive's bytes";
    // The prehashed form signs a hash of the data and the legacy form the data itself; the reader
    // has to tell them apart from the signature alone.
    for (const bool prehashed : {true, false}) {
        auto ok = check(key.public_key_base64(), key.sign_base64(data, prehashed), data);
        EXPECT_TRUE(ok) << prehashed << ": " << (ok ? "" : ok.error());
    }
    // Empty data is data too.
    EXPECT_TRUE(check(key.public_key_base64(), key.sign_base64(""), ""));
}

TEST(Minisign, RefusesWhatDoesNotMatch) {
    const SigningKey key;
    const SigningKey other;
    const std::string data = "the archive's bytes";
    // sign_file gives the signature file as plain text, which can be edited; it is then
    // Base64-encoded as a whole, the form that `check` expects.
    const std::string good = key.sign_file(data);

    // A trusted comment changed after signing breaks the global signature.
    std::string comment_changed = good;
    // Both texts are 11 characters long, so only the comment's content changes and the file keeps
    // its layout.
    comment_changed.replace(comment_changed.find("file:update"), 11, "file:evil!!");
    const std::string comment_changed_b64 = encode_base64(bytes(comment_changed));

    struct Case {
        const char* name;
        std::string key, signature, data;
        std::string_view text;
    };
    // A signature by another key gets an error of its own, apart from the one for changed data,
    // because a minisign signature carries the id of its key.
    const Case cases[] = {
        {"other key", key.public_key_base64(), other.sign_base64(data), data, kOtherKey},
        {"data changed", key.public_key_base64(), key.sign_base64(data), data + "!",
         kVerificationFailed},
        {"legacy, data changed", key.public_key_base64(), key.sign_base64(data, false), "x" + data,
         kVerificationFailed},
        {"comment changed", key.public_key_base64(), comment_changed_b64, data,
         kVerificationFailed},
        {"signature not Base64", key.public_key_base64(), "%%%", data, kInvalidEncoding},
        {"key not Base64", "!!", key.sign_base64(data), data, kInvalidEncoding},
        {"signature file cut short", key.public_key_base64(),
         encode_base64(bytes(good.substr(0, good.find("trusted comment")))), data,
         kInvalidEncoding},
    };
    for (const Case& c : cases) {
        auto r = check(c.key, c.signature, c.data);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

TEST(Minisign, NamesUnknownAlgorithms) {
    const SigningKey key;
    // Rewrite the algorithm bytes of the signature line.
    std::string file = key.sign_file("x");
    // The signature is the second line of the file: it starts after the first newline and ends
    // before the next.
    const std::size_t start = file.find('\n') + 1;
    const std::size_t end = file.find('\n', start);
    auto raw = decode_base64(file.substr(start, end - start));
    ASSERT_TRUE(raw);
    std::string changed = *raw;
    // The algorithm is named by the first two bytes, so changing the second gives a name that is
    // neither the legacy "Ed" nor the prehashed "ED".
    changed[1] = 'X';
    file.replace(start, end - start, encode_base64(bytes(changed)));
    auto sig = Signature::from_file_text(file);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), kUnexpectedAlgorithm);

    std::string key_file = key.public_key_file();
    const std::size_t k = key_file.find('\n') + 1;
    auto key_raw = decode_base64(key_file.substr(k, key_file.find('\n', k) - k));
    ASSERT_TRUE(key_raw);
    std::string key_changed = *key_raw;
    // This turns the key's "Ed" into "ED", which is valid for a signature but not for a public
    // key.
    key_changed[1] = 'D';
    // Only the Base64 line is passed, without the comment line above it; the reader accepts that
    // and gets as far as the algorithm check.
    auto pk = PublicKey::from_file_text(encode_base64(bytes(key_changed)));
    ASSERT_FALSE(pk);
    EXPECT_EQ(pk.error(), kUnsupportedAlgorithm);
}

}  // namespace
}  // namespace updater::minisign
