#pragma once
// The computations behind VNC Authentication and Apple Diffie-Hellman
// sign-in, and the AES block cipher that later protects input events and
// unwraps the record-layer keys. Pure functions: no socket, no state
// between calls; randomness comes from the given source.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "session_core/error.hpp"

namespace vnc_engine::auth {

using session_core::error::SessionError;

// AES-128 on single 16-byte blocks (ECB, no chaining). A plain value:
// copies are independent; the key material is wiped when a holder drops it.
class AppleInputCipher {
  public:
    explicit AppleInputCipher(std::span<const std::uint8_t, 16> key);
    AppleInputCipher(const AppleInputCipher& other);
    AppleInputCipher& operator=(const AppleInputCipher& other);
    AppleInputCipher(AppleInputCipher&& other) noexcept;
    AppleInputCipher& operator=(AppleInputCipher&& other) noexcept;
    ~AppleInputCipher();

    void encrypt_block(std::span<std::uint8_t, 16> block) const;
    void decrypt_block(std::span<std::uint8_t, 16> block) const;

  private:
    struct Contexts;
    std::array<std::uint8_t, 16> key_{};
    std::unique_ptr<Contexts> ctx_;
};

// The 16-byte answer to a VNC Authentication challenge: each half of the
// challenge DES-encrypted under the first eight password bytes, each byte's
// bit order mirrored. Fails only when this system's crypto library offers
// no DES at all.
runtime::Result<std::array<std::uint8_t, 16>, SessionError> encrypt_vnc_challenge(
    std::span<const std::uint8_t, 16> challenge, std::span<const std::uint8_t> password);

struct AppleDhChallenge {
    std::uint16_t generator = 0;
    std::vector<std::uint8_t> modulus;        // p, big-endian; its length is L
    std::vector<std::uint8_t> server_public;  // B, big-endian, exactly L bytes
};

struct AppleDhResponse {
    AppleInputCipher input_cipher;
    // 128 bytes of encrypted credentials, then A as exactly L bytes.
    runtime::SecretBuffer response;
};

runtime::Result<AppleDhResponse, SessionError> build_apple_dh_response(
    const AppleDhChallenge& challenge, std::span<const std::uint8_t> username,
    std::span<const std::uint8_t> password, runtime::RandomSource& random = runtime::os_random());

// Montgomery parameters for an odd modulus of at most 4096 bits; none when
// the modulus is even, zero or wider.
class MontgomeryParams {
  public:
    ~MontgomeryParams();
    MontgomeryParams(MontgomeryParams&&) noexcept;
    MontgomeryParams& operator=(MontgomeryParams&&) noexcept;

    // base^exponent mod m in constant time over the exponent's width;
    // result written as exactly out.size() big-endian bytes.
    bool mod_exp(std::span<const std::uint8_t> base, std::span<const std::uint8_t> exponent,
                 std::span<std::uint8_t> out) const;

    struct Impl;

  private:
    friend std::optional<MontgomeryParams> montgomery_params(std::span<const std::uint8_t>);
    explicit MontgomeryParams(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

std::optional<MontgomeryParams> montgomery_params(std::span<const std::uint8_t> modulus);

// The error for a server public value outside 1 < B < p - 1.
SessionError invalid_apple_dh();

}  // namespace vnc_engine::auth
