#pragma once
// The Apple encrypted record layer: once the host sends its encryption
// info after an Apple sign-in, the whole RFB stream travels, in both
// directions, in records of
//
//   L (u16, multiple of 16, 32..=32,800) | AES-128-CBC( n (u16) | payload |
//                                           random padding | SHA-1(seq | body[..L-20]) )
//
// with L = round16(n + 22), a per-direction sequence number and a
// per-direction CBC chain that continues from record to record. The keys
// come from the 32 bytes of wrapped material, unwrapped with the session's
// wrapping cipher.
//
// Plain values without I/O: the writer seals bytes into records, the reader
// opens records, and the opener finds records in received bytes (checking
// each header's length as soon as it is there, before the body arrives).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "session_core/buffer.hpp"
#include "session_core/error.hpp"
#include "vnc_engine/auth.hpp"

namespace vnc_engine::apple_record {

using session_core::error::SessionError;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxPayload = 32'768;
inline constexpr std::size_t kMinBody = 32;
inline constexpr std::size_t kMaxBody = 32'800;
inline constexpr std::size_t kMaxRecord = kMaxBody + 2;
inline constexpr std::size_t kMacSize = 20;

// The client message after which the client's records begin (sent in the
// clear): type 18, 8 bytes.
inline constexpr std::array<std::uint8_t, 8> kSwitchMessage = {0x12, 0x00, 0x00, 0x02,
                                                               0x00, 0x01, 0x00, 0x01};

// The encrypted body length of a record carrying n payload bytes.
constexpr std::size_t body_length(std::size_t n) noexcept {
    return (n + 22 + 15) / 16 * 16;
}

// SHA-1 of the big-endian sequence number followed by `body`.
std::array<std::uint8_t, kMacSize> record_mac(std::uint32_t sequence, Bytes body);

// A body length announced by a record header is usable: a multiple of 16,
// 32..=32,800. Error: "encrypted record has an unusable length".
runtime::Result<void, SessionError> check_header(std::uint16_t length);

class AppleRecordWriter {
  public:
    AppleRecordWriter(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                      runtime::RandomSource* random = nullptr);
    AppleRecordWriter(AppleRecordWriter&&) noexcept;
    AppleRecordWriter& operator=(AppleRecordWriter&&) noexcept;
    ~AppleRecordWriter();

    // Seals one record of `payload` (at most 32,768 bytes) at the start of
    // `out`; answers its length (L + 2).
    runtime::Result<std::size_t, SessionError> seal(Bytes payload, std::span<std::uint8_t> out);
    // Seals all of `bytes`, 32,768 at a time, appending the records to `out`.
    runtime::Result<void, SessionError> seal_all(Bytes bytes, std::vector<std::uint8_t>& out);

    std::uint32_t sequence() const noexcept { return sequence_; }

  private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    runtime::RandomSource* random_;
    std::uint32_t sequence_ = 0;
};

class AppleRecordReader {
  public:
    AppleRecordReader(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv);
    AppleRecordReader(AppleRecordReader&&) noexcept;
    AppleRecordReader& operator=(AppleRecordReader&&) noexcept;
    ~AppleRecordReader();

    // Opens one complete record (header and body). The payload is a view
    // into the reader's scratch, valid until the next call.
    runtime::Result<Bytes, SessionError> open(Bytes record);

    struct NeedMore {
        // Bytes still missing for the next record (2 while its header is
        // incomplete).
        std::size_t missing = 0;
    };
    struct Opened {
        std::size_t consumed = 0;  // the record's bytes at the front of the input
        Bytes payload;             // as with open()
    };
    // Opens the record at the front of `pending`, or says how much is
    // missing; an unusable header length fails at once.
    runtime::Result<std::variant<NeedMore, Opened>, SessionError> open_next(Bytes pending);

    std::uint32_t sequence() const noexcept { return sequence_; }

  private:
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::uint32_t sequence_ = 0;
};

struct AppleRecordLayer {
    AppleRecordReader reader;
    AppleRecordWriter writer;
};

// Decrypts one 16-byte block in place (the wrapping cipher's decryption).
using Unwrap = std::function<void(std::span<std::uint8_t, 16>)>;
Unwrap unwrap_with(const auth::AppleInputCipher& wrapping);

// K1 = unwrap(material[0..16]) keys both directions, K2 = unwrap(material[16..32])
// starts both chains; both sequence numbers start at 0.
AppleRecordLayer install_record_layer(std::span<const std::uint8_t, 32> material,
                                      const Unwrap& unwrap,
                                      runtime::RandomSource* random = nullptr);
// The input cipher after the switch: K1.
auth::AppleInputCipher record_input_cipher(std::span<const std::uint8_t, 32> material,
                                           const Unwrap& unwrap);

// Received ciphertext waiting to be opened, and the reader that opens it.
class AppleRecordOpener {
  public:
    explicit AppleRecordOpener(AppleRecordReader reader);

    // Adds received bytes behind those pending.
    void push(Bytes received);
    std::size_t pending() const noexcept { return pending_.size() - start_; }

    // The next payload when a whole record is pending and it fits in
    // `room` bytes of the consumer; none when more bytes or more room are
    // needed. The view is valid until the next call.
    runtime::Result<std::optional<Bytes>, SessionError> next(std::size_t room);

    // Opens every complete pending record for which `receive` has room and
    // appends its payload there.
    runtime::Result<void, SessionError> drain(session_core::buffer::FixedIoBuffer& receive);

  private:
    AppleRecordReader reader_;
    std::vector<std::uint8_t> pending_;
    std::size_t start_ = 0;
};

// A writer with its own room for one sealed record.
class AppleRecordSealer {
  public:
    explicit AppleRecordSealer(AppleRecordWriter writer);

    // Seals up to 32,768 readable bytes of `scratch` into one record,
    // consumes them, and answers the record (a view into the sealer's
    // buffer, valid until the next call). With nothing readable it seals an
    // empty record.
    runtime::Result<Bytes, SessionError> seal_from(session_core::buffer::FixedIoBuffer& scratch);

    AppleRecordWriter& writer() noexcept { return writer_; }

  private:
    AppleRecordWriter writer_;
    std::unique_ptr<std::uint8_t[]> out_;
};

}  // namespace vnc_engine::apple_record
