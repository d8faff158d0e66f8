#pragma once
// The client side of the Apple account sign-in over SRP (security type 33).
//
// The password never leaves the machine: the account name travels
// RSA-encrypted under a key the server sends, the password only enters a
// PBKDF2 derivation, and both sides prove that they hold the same SRP
// session key. That key yields the wrapping key with which the session later
// unwraps the record-layer keys.
//
// The computations (DER and RSA key reading, the identity block, the SRP
// values and the evidence check) are pure functions. `authenticate_apple_srp`
// runs the whole message exchange over a ByteStream, with the PBKDF2
// derivation on the runtime's blocking pool.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rfb_protocol/apple_srp.hpp"
#include "rfb_protocol/decoder.hpp"
#include "runtime/cancel.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/auth.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::apple_srp {

using session_core::error::SessionError;
using Bytes = std::span<const std::uint8_t>;

// ---- errors ----

// Kind Protocol, no hint: "invalid Apple SRP exchange: <reason>".
SessionError invalid(std::string_view reason);

// ---- DER ----

struct DerSplit {
    Bytes contents;
    Bytes rest;
};

// One element with the expected tag: its contents and what follows it.
// Lengths in short form or long form with 1 to 4 length bytes (minimal
// encoding is not demanded).
runtime::Result<DerSplit, SessionError> der_split(Bytes bytes, std::uint8_t tag);
// The contents of one SEQUENCE with nothing after it.
runtime::Result<Bytes, SessionError> der_element(Bytes bytes);

// A reader over the bytes not yet read.
class Der {
  public:
    explicit Der(Bytes bytes) : rest_(bytes) {}
    // The next INTEGER's contents; advances past it.
    runtime::Result<Bytes, SessionError> element();
    Bytes rest() const noexcept { return rest_; }

  private:
    Bytes rest_;
};

// ---- the server's RSA key ----

struct AppleRsaPublicKey {
    // Big-endian, without leading zero bytes; at most 512 bytes each.
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
    // The modulus length in bytes, 128..=512.
    std::size_t modulus_length = 0;
};

// A SubjectPublicKeyInfo holding an RSAPublicKey.
runtime::Result<AppleRsaPublicKey, SessionError> parse_rsa_public_key(Bytes der);

// RSAES-PKCS1-v1_5 encryption of `message` (k bytes out).
runtime::Result<std::vector<std::uint8_t>, SessionError> rsa_encrypt_pkcs1(
    const AppleRsaPublicKey& key, Bytes message, runtime::RandomSource& random);

// The account name with a fresh nonce, RSA-encrypted under the server's key.
runtime::Result<std::vector<std::uint8_t>, SessionError> encrypt_identity(
    const AppleRsaPublicKey& key, Bytes account, runtime::RandomSource& random);

// ---- SRP ----

// v without leading zero bytes, left-padded to n bytes (or its last n bytes
// when longer). Wiped when dropped.
runtime::SecretBuffer pad(Bytes bytes, std::size_t n);

inline constexpr std::uint64_t kMaxIterations = 10'000'000;

// x = H(salt | H(":" | PBKDF2-HMAC-SHA-512(password, salt, iterations, 128))).
// `stop`, when given, is polled during the derivation; once set, the
// derivation ends early with SessionError::cancelled().
runtime::Result<runtime::SecretBuffer, SessionError> derive_secret(
    Bytes password, Bytes salt, std::uint64_t iterations, const std::atomic<bool>* stop = nullptr);

class AppleSrpExchange {
  public:
    // Minimal big-endian form: what the proof message carries.
    Bytes client_public() const noexcept { return a_minimal_; }
    Bytes client_public_padded() const noexcept { return a_padded_.bytes(); }
    // The client's evidence M1, 64 bytes.
    Bytes evidence() const noexcept { return m1_; }
    Bytes iv() const noexcept { return iv_; }
    Bytes session_key() const noexcept { return k_.bytes(); }

    // The server's evidence must be exactly H(PAD(A) | M1 | K), compared in
    // constant time.
    runtime::Result<void, SessionError> verify_server(Bytes m2) const;
    // The first 16 bytes of SHA-256(K).
    std::array<std::uint8_t, 16> wrapping_key() const;

  private:
    friend struct ExchangeBuilder;
    std::vector<std::uint8_t> a_minimal_;
    runtime::SecretBuffer a_padded_;
    std::array<std::uint8_t, 64> m1_{};
    std::array<std::uint8_t, 16> iv_{};
    runtime::SecretBuffer k_;
};

using rfb_protocol::apple_srp::Exchange;

// Draws the private exponent (32 bytes) and the IV (16 bytes), then computes.
runtime::Result<AppleSrpExchange, SessionError> build_apple_srp_exchange(
    const Exchange& exchange, Bytes password, runtime::RandomSource& random = runtime::os_random());
// The same with the private exponent and IV given.
runtime::Result<AppleSrpExchange, SessionError> build_apple_srp_exchange_with(
    const Exchange& exchange, Bytes password, std::span<const std::uint8_t, 32> a,
    std::span<const std::uint8_t, 16> iv);

// Whether the server's group may be used: one of the groups of RFC 5054
// Appendix A (1024 to 4096 bits) with its own generator, or a group whose
// modulus N is a safe prime (N and (N - 1) / 2 prime) and whose generator
// spans the subgroup of prime order (N - 1) / 2. In any other group a host
// that does not know the password can choose its values so that it guesses
// the session key. Primality is tested once per modulus and the answer kept;
// the first test of a large unknown modulus takes a second or more.
runtime::Result<void, SessionError> check_group(Bytes modulus, Bytes generator);
// The Appendix A groups alone, compared byte for byte.
bool is_known_group(Bytes modulus, Bytes generator);

// The steps of build_apple_srp_exchange, for a caller that runs the
// derivation of x elsewhere: draw the secrets, check the exchange, derive x,
// complete.
struct ExchangeSecrets {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 16> iv{};
    ExchangeSecrets() = default;
    ExchangeSecrets(const ExchangeSecrets&) = delete;
    ExchangeSecrets& operator=(const ExchangeSecrets&) = delete;
    ~ExchangeSecrets();
};
runtime::Result<void, SessionError> draw_exchange_secrets(runtime::RandomSource& random,
                                                          ExchangeSecrets& secrets);
// Every check of the exchange that needs no password, the group's last.
runtime::Result<void, SessionError> check_exchange(const Exchange& exchange);
runtime::Result<AppleSrpExchange, SessionError> complete_exchange(
    const Exchange& exchange, Bytes x, std::span<const std::uint8_t, 32> a,
    std::span<const std::uint8_t, 16> iv);

// ---- the exchange on the stream ----

// The byte stream the sign-in runs over. Every operation races the
// session's cancellation: a cancelled session gives SessionError::cancelled().
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    [[nodiscard]] virtual boost::asio::awaitable<runtime::Result<void, SessionError>> read_exact(
        std::span<std::uint8_t> out) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<runtime::Result<void, SessionError>> write_all(
        std::span<const std::uint8_t> bytes) = 0;
};

// A ByteStream over a connected socket; I/O errors are kind Connect. The
// socket and token must outlive the stream.
std::unique_ptr<ByteStream> socket_stream(boost::asio::ip::tcp::socket& socket,
                                          const runtime::CancelToken& cancel);
std::unique_ptr<ByteStream> socket_stream(boost::asio::local::stream_protocol::socket& socket,
                                          const runtime::CancelToken& cancel);

using AskAccount = std::function<
    boost::asio::awaitable<runtime::Result<session_core::session::Credentials, SessionError>>()>;

// Everything the SRP sign-in takes from the negotiation. Passed by
// reference; every referenced object must outlive the call.
struct SrpSignIn {
    ByteStream& stream;
    const runtime::CancelToken& cancel;
    // Its max_srp_message bounds every server message.
    const rfb_protocol::decoder::ProtocolLimits& limits;
    // The configured account. Replaced by answered credentials once the
    // server's evidence verified; left alone on every failure.
    std::optional<runtime::SecretBuffer>& apple_username;
    std::optional<runtime::SecretBuffer>& apple_password;
    // The answer given in the security choice's prompt, if any; only an
    // AppleAccount answer is used. A prompt answer raised here is stored in it.
    std::optional<session_core::session::Credentials>& answer;
    // Asks the user for an Apple account (the prompt with the single kind
    // AppleAccount). Called at most once, after the server's public key
    // arrived, and only when there is no answer and the configuration lacks
    // the account name or the password. Empty: nobody can be asked.
    AskAccount ask_account;
    // The PBKDF2 derivation runs on its blocking pool; null: inline.
    runtime::Runtime* runtime = nullptr;
    runtime::RandomSource* random = nullptr;  // null: the operating system's
};

// Writes the type byte 33 and the hello, then runs the exchange to the
// server's verified evidence. The result is the wrapping cipher (keyed with
// the exchange's wrapping key). The security result is not read here.
[[nodiscard]] boost::asio::awaitable<runtime::Result<auth::AppleInputCipher, SessionError>>
authenticate_apple_srp(SrpSignIn& sign_in);

// One whole server message read into `buffer` (at least 8,192 bytes): the
// public key, exchange or evidence. The rejection message becomes the
// AuthenticationRejected error with hint BadCredentials.
[[nodiscard]] boost::asio::awaitable<
    runtime::Result<rfb_protocol::apple_srp::ServerSrpMessage, SessionError>>
read_apple_srp_message(ByteStream& stream, std::span<std::uint8_t> buffer,
                       const rfb_protocol::decoder::ProtocolLimits& limits);

}  // namespace vnc_engine::apple_srp
