#pragma once
// The host side of the Apple Diffie-Hellman sign-ins (types 30, 31 and 32).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// The user name the client signs in with when it asks for permission.
inline constexpr const char* kAskUser = "Vellicast";

// The server of one Diffie-Hellman exchange, with plain BIGNUM arithmetic
// and OpenSSL's MD5 and AES.
class DhHost {
  public:
    // Without a prime: the 1536-bit group of RFC 3526, generator 2.
    explicit DhHost(Bytes prime = {}, std::uint16_t generator = 2);
    ~DhHost();
    DhHost(const DhHost&) = delete;
    DhHost& operator=(const DhHost&) = delete;

    std::size_t key_length() const;
    // u16 g | u16 L | p | B, with a fresh secret b.
    Bytes parameters_message();

    struct Answer {
        std::string user;
        std::string password;
    };
    // Reads the 128 + L response, derives the key from A and opens the
    // credentials block; none (failure recorded) when it is short or A is
    // out of range.
    std::optional<Answer> read_response(Peer& peer);
    // MD5 of the shared secret: the wrapping key of the session.
    std::array<std::uint8_t, 16> wrapping_key() const { return key_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::array<std::uint8_t, 16> key_{};
};

}  // namespace vnc_test::apple
