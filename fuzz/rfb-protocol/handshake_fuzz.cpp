// Fuzzes the handshake records and the Apple SRP reader: every parser of
// host input outside the server-message decoder.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb_protocol/apple_srp.hpp"
#include "rfb_protocol/types.hpp"

using namespace rfb_protocol;

// Gives the same whole input to each parser in turn, independently of what the others made of it;
// a refusal is fine, and only a result that contradicts the input aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    (void)RfbVersion::parse_banner(in);
    if (auto f = types::WirePixelFormat::parse(in)) {
        if (!f->is_acceptable()) std::abort();
        (void)f->decode_bgra(in.subspan(std::min<std::size_t>(16, size)));
    }
    if (auto p = types::AppleServerInitCapabilities::parse_prefix(in)) {
        // The prefix takes 22 bytes and the rest is handed back: 30 bytes in must leave 8.
        if (p->second.size() + 22 != size) std::abort();
    }
    (void)types::AppleSessionInfo::parse(in);
    (void)types::AppleSessionSelectAck::parse_payload(in);
    decoder::ProtocolLimits limits;
    if (auto m = apple_srp::parse_server_message(in, limits)) {
        // A parsed message can't claim more bytes than it was given.
        if (m->size > size) std::abort();
    }
    (void)apple_srp::parse_exchange(in);
    return 0;
}
