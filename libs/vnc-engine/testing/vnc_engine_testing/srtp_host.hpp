#pragma once
// The host's SRTP for media tests, from libsrtp2 (an implementation apart
// from the engine's): it protects the host's RTP and RTCP and opens the
// client's SRTCP.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vnc_test::media {

using Bytes = std::vector<std::uint8_t>;

class SrtpPeer {
  public:
    // A 46-byte blob; outbound protects, inbound opens.
    SrtpPeer(const Bytes& blob, bool outbound);
    ~SrtpPeer();
    SrtpPeer(const SrtpPeer&) = delete;
    SrtpPeer& operator=(const SrtpPeer&) = delete;
    Bytes protect(const Bytes& rtp);
    Bytes protect_rtcp(const Bytes& rtcp);
    std::optional<Bytes> unprotect_rtcp(const Bytes& srtcp);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An RTP packet of version 2.
Bytes rtp_packet(std::uint8_t payload_type, std::uint32_t ssrc, std::uint16_t seq,
                 std::uint32_t timestamp, bool marker, const Bytes& payload);
// HEVC payloads with a DONL: one whole NAL unit of `type`, or an IDR
// fragment.
Bytes hevc_single(std::uint8_t type, std::uint16_t don, const Bytes& body = {0xAB, 0xCD});

}  // namespace vnc_test::media
