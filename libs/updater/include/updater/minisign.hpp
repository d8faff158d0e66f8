#pragma once
// Minisign signatures over Ed25519 (libsodium): the public key and the
// signature arrive as Base64 text of the files that minisign writes, and a
// signature is either pre-hashed ("ED": the signature covers the BLAKE2b-512
// hash of the data) or legacy ("Ed": the signature covers the data itself).
// Both kinds are accepted. The trusted comment is covered by the global
// signature and checked too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace updater::minisign {

// The verifier's failure texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId id{};
    std::array<std::uint8_t, 32> key{};

    // From the text of a public-key file: an optional "untrusted comment:"
    // line, then the Base64 key line.
    static runtime::Result<PublicKey, std::string> from_file_text(std::string_view text);
    // From Base64 of that text, the form the program carries.
    static runtime::Result<PublicKey, std::string> from_base64_file(std::string_view text);
};

struct Signature {
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // From the text of a signature file: "untrusted comment:" line, the
    // signature line, "trusted comment:" line, the global signature line.
    static runtime::Result<Signature, std::string> from_file_text(std::string_view text);
    // From Base64 of that text, the form the update feed carries.
    static runtime::Result<Signature, std::string> from_base64_file(std::string_view text);
};

// Checks `data` against the signature with the key. Fails with one of the
// texts above.
runtime::Result<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const std::byte> data);

// Standard Base64 with padding; white space is skipped. Bad input fails with
// the invalid-encoding text.
runtime::Result<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::byte> bytes);

}  // namespace updater::minisign
