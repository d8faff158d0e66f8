#pragma once
// The host side of the Apple sign-ins and of the encrypted record layer, for
// scripted test servers. Everything here is computed independently of the
// engine's code: the SRP server with plain OpenSSL BIGNUM arithmetic and
// OpenSSL's own PBKDF2, the identity decrypted with OpenSSL's RSA, and the
// record format sealed and opened with raw EVP AES-128-CBC and SHA-1.
//
// Messages are built as byte vectors; a script sends them over a Peer
// (support/script_server.hpp), so the same pieces serve a socketpair test and
// a loopback RFB host.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/script_server.hpp"

namespace vnc_test::apple {

// ---- RFB framing of an Apple host ----

// "RFB 003.889\n".
Bytes banner_3889();
// The security type list of RFB 3.7 and later.
Bytes security_types(std::initializer_list<std::uint8_t> types);

// ---- RSA ----

// A 2048-bit RSA key made once per process.
class HostRsaKey {
public:
    static const HostRsaKey& shared();
    // SubjectPublicKeyInfo DER.
    const Bytes& public_der() const { return der_; }
    // PKCS#1 v1.5 decryption with OpenSSL; none when it fails.
    std::optional<Bytes> decrypt(const Bytes& ciphertext) const;

private:
    HostRsaKey();
    struct Impl;
    std::shared_ptr<Impl> impl_;
    Bytes der_;
};

// ---- SRP ----

struct SrpGroup {
    Bytes modulus;  // minimal big-endian
    Bytes generator;
};
// A random odd modulus of `bytes` bytes (top byte non-zero) with g = 2: the
// SRP identities hold for any odd modulus, so no prime search is needed.
SrpGroup test_group(std::size_t bytes, std::uint64_t seed);

struct SrpHostParams {
    std::string account = "alice@example.test";
    std::string password = "correct horse";
    SrpGroup group;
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
    static Bytes exchange_payload(const Bytes& n, const Bytes& g, const Bytes& salt,
                                  const Bytes& b, std::uint64_t iterations,
                                  const std::string& options);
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

// ---- the record layer, host side ----

// One direction of the record layer: key K1, chain starting at K2.
class HostRecords {
public:
    HostRecords(const std::array<std::uint8_t, 16>& k1, const std::array<std::uint8_t, 16>& k2);
    ~HostRecords();
    HostRecords(HostRecords&&) noexcept;
    // Seals one record (payload at most 32,768 bytes) with zero padding.
    Bytes seal(const Bytes& payload);
    // Opens one record; none when the MAC or the framing is wrong.
    std::optional<Bytes> open(const Bytes& record);
    // Reads one record from the peer and opens it.
    std::optional<Bytes> read(Peer& peer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wrapped material for the encryption info: E = AES-128-ECB encryption of
// K1 | K2 under the wrapping key W.
std::array<std::uint8_t, 32> wrap_material(const std::array<std::uint8_t, 16>& w,
                                           const std::array<std::uint8_t, 16>& k1,
                                           const std::array<std::uint8_t, 16>& k2);

}  // namespace vnc_test::apple
