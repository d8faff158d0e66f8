#pragma once
// Length-prefixed messages of the Apple account sign-in (security type 33):
// the viewer's hello, identity and proof, and a reader of the server's
// public key, exchange, evidence and rejection.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "rfb_protocol/decoder.hpp"
#include "rfb_protocol/types.hpp"

namespace rfb_protocol::apple_srp {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kHelloSize = 14;
inline constexpr std::size_t kIdentitySize = 654;
inline constexpr std::size_t kIdentityCiphertextSize = 256;

std::array<std::uint8_t, kHelloSize> encode_hello();
// `ciphertext` must be 256 bytes; `out` at least 654. Answers 654.
runtime::Result<std::size_t, ProtocolError> encode_identity(Bytes ciphertext,
                                                            std::span<std::uint8_t> out);
// Answers the number of bytes written (body length + 402).
runtime::Result<std::size_t, ProtocolError> encode_proof(Bytes a, Bytes m1,
                                                         std::string_view options, Bytes iv,
                                                         std::span<std::uint8_t> out);

// Byte strings and texts refer into the caller's buffer.
struct PublicKey {
    Bytes key;
};
struct Exchange {
    Bytes modulus, generator, salt, server_public;
    std::uint64_t iterations = 0;
    std::string_view options;
};
struct Evidence {
    Bytes m2, second;
    std::string_view options;
    std::uint32_t value = 0;
};
struct Rejection {};

struct ServerSrpMessage {
    std::variant<PublicKey, Exchange, Evidence, Rejection> body;
    // Bytes the whole message occupied (length field included).
    std::size_t size = 0;
};

runtime::Result<ServerSrpMessage, ProtocolError> parse_server_message(
    Bytes bytes, const decoder::ProtocolLimits& limits);
// The payload of a step message: an exchange (first byte 0) or an evidence.
runtime::Result<std::variant<Exchange, Evidence>, ProtocolError> parse_exchange(Bytes payload);

// Sequential reader over a payload; every read past the end fails with
// Malformed "Apple SRP field".
class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}
    runtime::Result<std::uint8_t, ProtocolError> u8();
    runtime::Result<std::uint16_t, ProtocolError> u16();
    runtime::Result<std::uint32_t, ProtocolError> u32();
    runtime::Result<std::uint64_t, ProtocolError> u64();
    runtime::Result<Bytes, ProtocolError> take(std::size_t n);
    runtime::Result<Bytes, ProtocolError> bytes_u8();
    runtime::Result<Bytes, ProtocolError> bytes_u16();
    // A u16-prefixed UTF-8 text (Malformed "Apple SRP options" when invalid).
    runtime::Result<std::string_view, ProtocolError> utf8();

  private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace rfb_protocol::apple_srp
