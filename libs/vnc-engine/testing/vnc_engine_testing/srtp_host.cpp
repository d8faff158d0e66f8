/*
 * Wraps one libsrtp2 session per SrtpPeer, used in one direction, and builds the plain RTP packets
 * and HEVC payloads to send through it. Each protect or unprotect call copies its input, lets the
 * library transform the copy in place and cuts it to the length reported back. The session's mutex
 * is held meanwhile, so threads may share a peer. A packet the library refuses comes back empty,
 * or as nullopt when opening.
 */
#include "vnc_engine_testing/srtp_host.hpp"

#include <srtp2/srtp.h>

#include <mutex>
#include <stdexcept>

namespace vnc_test::media {

struct SrtpPeer::Impl {
    Bytes key;
    srtp_t session = nullptr;
    std::mutex mutex;
};

SrtpPeer::SrtpPeer(const Bytes& blob, bool outbound) : impl_(std::make_unique<Impl>()) {
    static std::once_flag once;
    // The library needs its global set-up once per process before the first session, however many
    // peers are made.
    std::call_once(once, [] { srtp_init(); });
    impl_->key = blob;
    srtp_policy_t policy{};
    // AES-256 in counter mode takes a 32-byte key and a 14-byte salt, which make up the 46 bytes
    // of the blob; the library reads them through a bare pointer, without a length.
    srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
    // A wildcard: the session accepts whatever SSRC the packets carry, so callers need not name it
    // here.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = impl_->key.data();
    policy.window_size = 1024;
    // Lets a packet with an already used sequence number be protected again instead of being
    // refused as a replay.
    policy.allow_repeat_tx = 1;
    if (srtp_create(&impl_->session, &policy) != srtp_err_status_ok)
        throw std::runtime_error("srtp_create");
}

SrtpPeer::~SrtpPeer() {
    srtp_dealloc(impl_->session);
}

Bytes SrtpPeer::protect(const Bytes& rtp) {
    std::lock_guard lock(impl_->mutex);
    Bytes b = rtp;
    // The library appends its 10-byte authentication tag in place, so the buffer must be longer
    // than the packet; `len` goes in as the plain length and comes out as the protected one.
    b.resize(rtp.size() + 64);
    int len = static_cast<int>(rtp.size());
    if (srtp_protect(impl_->session, b.data(), &len) != srtp_err_status_ok) return {};
    b.resize(static_cast<std::size_t>(len));
    return b;
}

Bytes SrtpPeer::protect_rtcp(const Bytes& rtcp) {
    std::lock_guard lock(impl_->mutex);
    Bytes b = rtcp;
    // SRTCP adds a 4-byte index word besides the tag.
    b.resize(rtcp.size() + 64);
    int len = static_cast<int>(rtcp.size());
    if (srtp_protect_rtcp(impl_->session, b.data(), &len) != srtp_err_status_ok) return {};
    b.resize(static_cast<std::size_t>(len));
    return b;
}

std::optional<Bytes> SrtpPeer::unprotect_rtcp(const Bytes& srtcp) {
    std::lock_guard lock(impl_->mutex);
    Bytes b = srtcp;
    int len = static_cast<int>(b.size());
    if (srtp_unprotect_rtcp(impl_->session, b.data(), &len) != srtp_err_status_ok)
        return std::nullopt;
    b.resize(static_cast<std::size_t>(len));
    return b;
}

Bytes rtp_packet(std::uint8_t payload_type, std::uint32_t ssrc, std::uint16_t seq,
                 std::uint32_t timestamp, bool marker, const Bytes& payload) {
    // 0x80 is version 2 with no padding, extension or contributing sources. The marker shares a
    // byte with the payload type: type 96 with the marker set gives 0xE0.
    Bytes p = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type),
               static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(ssrc >> (8 * i)));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes hevc_single(std::uint8_t type, std::uint16_t don, const Bytes& body) {
    // The two-byte NAL header holds the type above its lowest bit, so type 19 gives 0x26; the 1
    // means layer 0 and the lowest temporal layer. The decoding order number follows, high byte
    // first.
    Bytes p = {static_cast<std::uint8_t>(type << 1), 1, static_cast<std::uint8_t>(don >> 8),
               static_cast<std::uint8_t>(don)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

}  // namespace vnc_test::media
