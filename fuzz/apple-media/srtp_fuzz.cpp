// SRTP and SRTCP unprotect on arbitrary packets. With bit 1 of the first
// byte the packet is first given a valid tag (for ROC 0 or, with bit 2,
// ROC 1), so the fuzzer reaches the ROC search, the replay window, stream
// eviction and the decryption, not only the tag check. The receivers keep
// their state across inputs.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "apple_media/srtp.hpp"

namespace {

std::vector<std::uint8_t> blob() {
    std::vector<std::uint8_t> b(46);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return b;
}

void append_tag(std::vector<std::uint8_t>& packet, const apple_media::srtp::SessionKeys& keys,
                const std::uint8_t* roc) {
    std::vector<std::uint8_t> input = packet;
    if (roc) input.insert(input.end(), roc, roc + 4);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, keys.auth.data(), keys.auth.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t out = sizeof mac;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key);
    EVP_DigestSignUpdate(ctx, input.data(), input.size());
    EVP_DigestSignFinal(ctx, mac, &out);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    len = static_cast<unsigned int>(out);
    packet.insert(packet.end(), mac, mac + (len < 10 ? len : 10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace srtp = apple_media::srtp;
    static auto rx = *srtp::SrtpReceiver::from_key_blob(blob());
    static auto rtcp_rx = *srtp::SrtcpReceiver::from_key_blob(blob());
    static auto tx = *srtp::SrtcpSender::from_key_blob(blob(), true);
    static const auto rtp_keys = *srtp::derive(blob(), false);
    static const auto rtcp_keys = *srtp::derive(blob(), true);
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> packet(data + 1, data + size);
    if (mode & 2) {
        static const std::uint8_t roc0[4] = {0, 0, 0, 0}, roc1[4] = {0, 0, 0, 1};
        append_tag(packet, rtp_keys, mode & 4 ? roc1 : roc0);
    }
    (void)rx.unprotect(packet);
    std::vector<std::uint8_t> again(data + 1, data + size);
    if (mode & 8) append_tag(again, rtcp_keys, nullptr);
    (void)rtcp_rx.unprotect(again);
    if (mode & 1) {
        std::vector<std::uint8_t> out;
        if (tx.protect(std::span<const std::uint8_t>(data + 1, size - 1), out))
            (void)rtcp_rx.unprotect(out);
    }
    return 0;
}
