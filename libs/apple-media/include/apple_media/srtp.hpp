#pragma once
// SRTP and SRTCP of the media legs (AES_256_CM_HMAC_SHA1_80): session key
// derivation, the receiver's roll-over-counter search and replay window
// for many SSRCs, the SRTCP receiver and the SRTCP sender.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apple_media/error.hpp"
#include "apple_media/rtp.hpp"
#include "runtime/result.hpp"

namespace apple_media::srtp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBlob = 46;
inline constexpr std::size_t kMasterKey = 32;
inline constexpr std::size_t kMasterSalt = 14;
inline constexpr std::size_t kTag = 10;
inline constexpr std::size_t kMaxStreams = 64;

// The three keys of one direction; wiped when dropped.
struct SessionKeys {
    std::array<std::uint8_t, 32> cipher{};
    std::array<std::uint8_t, 20> auth{};
    std::array<std::uint8_t, 14> salt{};
    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = default;
    SessionKeys& operator=(const SessionKeys&) = default;
    ~SessionKeys();
};

// RFC 3711 key derivation with rate 0: the first out.size() bytes of the
// AES-256 counter-mode keystream under the master key from the labelled
// salt.
void kdf(std::span<const std::uint8_t, 32> master_key,
         std::span<const std::uint8_t, 14> master_salt, std::uint8_t label,
         std::span<std::uint8_t> out);
// The payload cipher: XORs the keystream for (SSRC, index) into `data`.
void crypt_payload(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 14> salt,
                   std::uint32_t ssrc, std::uint64_t index, std::span<std::uint8_t> data);
// Session keys from a 46-byte blob with the SRTP (0, 1, 2) or SRTCP
// (3, 4, 5) labels.
runtime::Result<SessionKeys, MediaError> derive(std::span<const std::uint8_t> blob, bool rtcp);

struct Unprotected {
    rtp::RtpHeader header;
    // The decrypted payload: header length up to the tag.
    std::size_t payload_begin = 0;
    std::size_t payload_end = 0;
};

class SrtpReceiver {
  public:
    static runtime::Result<SrtpReceiver, MediaError> from_key_blob(
        std::span<const std::uint8_t> blob);
    SrtpReceiver(SrtpReceiver&&) noexcept;
    SrtpReceiver& operator=(SrtpReceiver&&) noexcept;
    ~SrtpReceiver();

    // Authenticates and decrypts in place. A failure changes no state
    // (a replay only advances the SSRC's last use).
    runtime::Result<Unprotected, MediaError> unprotect(std::span<std::uint8_t> packet);
    // (ROC << 16) | highest sequence, for receiver reports.
    std::optional<std::uint32_t> extended_highest_sequence(std::uint32_t ssrc) const;
    std::size_t streams() const;

  private:
    struct Impl;
    explicit SrtpReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class SrtcpReceiver {
  public:
    static runtime::Result<SrtcpReceiver, MediaError> from_key_blob(
        std::span<const std::uint8_t> blob);
    SrtcpReceiver(SrtcpReceiver&&) noexcept;
    SrtcpReceiver& operator=(SrtcpReceiver&&) noexcept;
    ~SrtcpReceiver();
    // The length of the plain compound now at the start of the packet.
    runtime::Result<std::size_t, MediaError> unprotect(std::span<std::uint8_t> packet);

  private:
    struct Impl;
    explicit SrtcpReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class SrtcpSender {
  public:
    static runtime::Result<SrtcpSender, MediaError> from_key_blob(
        std::span<const std::uint8_t> blob, bool encrypt);
    SrtcpSender(SrtcpSender&&) noexcept;
    SrtcpSender& operator=(SrtcpSender&&) noexcept;
    ~SrtcpSender();
    // Protects with the sender's own index, then advances it.
    runtime::Result<void, MediaError> protect(std::span<const std::uint8_t> compound, Bytes& out);
    runtime::Result<void, MediaError> protect_with_index(std::span<const std::uint8_t> compound,
                                                         std::uint32_t index, bool encrypt,
                                                         Bytes& out);
    std::uint32_t next_index() const;
    // For tests of the index's end.
    void set_next_index(std::uint32_t index);

  private:
    struct Impl;
    explicit SrtcpSender(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace apple_media::srtp
