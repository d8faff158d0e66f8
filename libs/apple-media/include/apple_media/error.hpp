#pragma once
// MediaError, the one error of every media module, and MediaLimits, the
// bounds a session puts on what it accepts from the network.

#include <cstdint>
#include <string>

namespace apple_media {

class MediaError {
  public:
    enum class Kind : std::uint8_t {
        LimitExceeded = 0,
        Truncated = 1,
        Malformed = 2,
        AuthenticationFailed = 3,
        Replay = 4,
        Overflow = 5,
        Decoder = 6,
    };

    static constexpr MediaError limit_exceeded(const char* what) {
        return {Kind::LimitExceeded, what};
    }
    static constexpr MediaError truncated(const char* what) { return {Kind::Truncated, what}; }
    static constexpr MediaError malformed(const char* what) { return {Kind::Malformed, what}; }
    static constexpr MediaError authentication_failed() { return {Kind::AuthenticationFailed, ""}; }
    static constexpr MediaError replay() { return {Kind::Replay, ""}; }
    static constexpr MediaError overflow(const char* what) { return {Kind::Overflow, what}; }
    static constexpr MediaError decoder(const char* what) { return {Kind::Decoder, what}; }

    constexpr Kind kind() const noexcept { return kind_; }
    // The fixed noun phrase of the failing site; empty for the two SRTP kinds.
    constexpr const char* what() const noexcept { return what_; }
    // "truncated srtp packet", "srtp replay", ...
    std::string text() const;
    // The short text kept as the last decoder error of the statistics.
    const char* short_text() const noexcept;
    // "Truncated(srtp packet)".
    std::string debug() const;

    bool operator==(const MediaError& other) const noexcept;

  private:
    constexpr MediaError(Kind kind, const char* what) : kind_(kind), what_(what) {}
    Kind kind_;
    const char* what_;
};

struct MediaLimits {
    std::uint64_t max_rtp_payload = 9'216;
    std::uint64_t max_access_unit_bytes = 4'194'304;
    std::uint64_t max_nal_units = 256;
    std::uint64_t max_group_packets = 512;
    std::uint64_t max_groups = 32;
    std::uint64_t max_answer_payload = 65'536;
    std::uint64_t max_plist_bytes = 1'048'576;
    bool operator==(const MediaLimits&) const = default;
};

}  // namespace apple_media
