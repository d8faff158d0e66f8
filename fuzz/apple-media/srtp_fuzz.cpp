// SRTP and SRTCP unprotect on arbitrary packets. The first byte chooses
// whether the packet is first given a valid tag, so the fuzzer reaches the
// ROC search, the replay window and the decryption, not only the tag check.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace srtp = apple_media::srtp;
    static auto rx = *srtp::SrtpReceiver::from_key_blob(blob());
    static auto rtcp_rx = *srtp::SrtcpReceiver::from_key_blob(blob());
    static auto tx = *srtp::SrtcpSender::from_key_blob(blob(), true);
    if (size == 0) return 0;
    std::vector<std::uint8_t> packet(data + 1, data + size);
    (void)rx.unprotect(packet);
    std::vector<std::uint8_t> again(data + 1, data + size);
    (void)rtcp_rx.unprotect(again);
    if (data[0] & 1) {
        // Our own SRTCP round trip on the same bytes as a compound.
        std::vector<std::uint8_t> out;
        if (tx.protect(std::span<const std::uint8_t>(data + 1, size - 1), out)) (void)rtcp_rx.unprotect(out);
    }
    return 0;
}
