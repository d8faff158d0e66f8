// RTP headers, padding, both video payload formats, the avc1 reader and
// the RTCP sender-report walk on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "apple_media/rtcp.hpp"
#include "apple_media/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rtp = apple_media::rtp;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto h = rtp::RtpHeader::parse(bytes)) {
        auto payload = rtp::strip_padding(*h, bytes.subspan(h->header_length));
        if (payload) {
            (void)rtp::parse_hevc_payload(*payload);
            if (auto p = rtp::parse_h264_payload(*payload))
                if (auto* c = std::get_if<rtp::h264::Config>(&*p))
                    (void)rtp::parse_avc_config(c->body);
        }
    }
    (void)rtp::parse_avc_config(bytes);
    (void)apple_media::rtcp::parse_sender_reports(bytes);
    return 0;
}
