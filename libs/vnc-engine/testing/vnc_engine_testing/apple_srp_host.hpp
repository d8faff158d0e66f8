#pragma once
// The host side of the Apple SRP sign-in (type 33): the SRP server with
// plain OpenSSL BIGNUM arithmetic and OpenSSL's own PBKDF2, the identity
// decrypted with the host's RSA key.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

struct SrpGroup {
    Bytes modulus;  // minimal big-endian
    Bytes generator;
};
// The RFC 5054 Appendix A group of `bytes` bytes (128, 192, 256, 384 or 512)
// with its generator, as OpenSSL carries it.
SrpGroup known_group(std::size_t bytes);
// A random odd modulus of `bytes` bytes (top byte non-zero) with g = 2: no
// group a client accepts, for the checks that come before the group's.
SrpGroup test_group(std::size_t bytes, std::uint64_t seed);

struct SrpHostParams {
    std::string account = "alice@example.test";
    std::string password = "correct horse";
    SrpGroup group;  // empty: the 2048-bit group of RFC 5054
    Bytes salt = {0x5a, 0x17, 0x01, 0xfe, 0x33, 0x80, 0x00, 0x42};
    std::uint64_t iterations = 1000;
    std::string options = "mode=srp6a";
};

// The server of one SRP sign-in.
class SrpHost {
  public:
    explicit SrpHost(SrpHostParams params);
    ~SrpHost();
    SrpHost(const SrpHost&) = delete;
    SrpHost& operator=(const SrpHost&) = delete;

    const SrpHostParams& params() const { return params_; }

    // u32 L | 00 01 | u32 K | DER.
    static Bytes public_key_message(const Bytes& der);
    Bytes public_key_message() const;
    // The step message carrying a payload, and the rejection.
    static Bytes step_message(const Bytes& payload);
    static Bytes rejection_message();
    // Exchange payload fields, in order (for tests that bend one of them).
    static Bytes exchange_payload(const Bytes& n, const Bytes& g, const Bytes& salt, const Bytes& b,
                                  std::uint64_t iterations, const std::string& options);
    static Bytes evidence_payload(const Bytes& m2);

    // Reads the 654-byte identity from the peer; decrypts it and checks the
    // plaintext layout. The account name, or none (failure recorded).
    std::optional<std::string> read_identity(Peer& peer);
    // Draws b and computes B from the verifier of the configured password.
    Bytes exchange_message();
    const Bytes& server_public() const { return b_pub_; }

    struct Proof {
        Bytes a, m1, options, iv;
    };
    // Reads one proof message; none when its framing is wrong.
    std::optional<Proof> read_proof(Peer& peer);
    // Computes the session key from A; true when M1 matches.
    bool accept(const Proof& proof);
    // M2 = H(PAD(A) | M1 | K) of the accepted proof.
    Bytes evidence_message() const;
    Bytes m2() const;
    // SHA-256(K)[0..16].
    std::array<std::uint8_t, 16> wrapping_key() const;

    // The whole server side after the hello: key, identity, exchange, proof,
    // evidence (or the rejection when M1 does not match). True on success.
    bool serve(Peer& peer);

  private:
    struct Impl;
    SrpHostParams params_;
    std::unique_ptr<Impl> impl_;
    Bytes b_pub_;
};

// The 15 bytes a client opens the SRP sign-in with: 33, then the hello.
Bytes srp_hello();

// The opening of an Apple host up to a successful security result: the
// 3.889 banner (echoed by the client), the offered types, the client's
// choice of SRP with its hello, the SRP sign-in, then result 0. True when
// every step went as expected.
bool serve_srp_sign_in(Peer& peer, SrpHost& host,
                       std::initializer_list<std::uint8_t> types = {30, 33});

}  // namespace vnc_test::apple
