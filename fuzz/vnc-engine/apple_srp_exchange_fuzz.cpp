// A server's SRP step message through the wire reader and the client's
// exchange computation (cheap iteration counts only).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb_protocol/apple_srp.hpp"
#include "vnc_engine/apple_srp.hpp"

namespace srp = vnc_engine::apple_srp;
namespace wire = rfb_protocol::apple_srp;

// Parses the input as a server message and, if it holds an exchange, computes the client's reply
// from otherwise fixed inputs, so a result can be reproduced. A refused message or a failed build
// ends the run quietly; only a reply with wrong sizes aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = wire::parse_server_message(std::span(data, size), {});
    if (message.is_err()) return 0;
    const auto* exchange = std::get_if<wire::Exchange>(&message->body);
    if (!exchange || exchange->iterations > 3) return 0;
    const std::uint8_t password[] = {'p', 'w'};
    std::array<std::uint8_t, 32> a{};
    a[31] = 7;
    const std::array<std::uint8_t, 16> iv{};
    auto built = srp::build_apple_srp_exchange_with(*exchange, password, a, iv);
    if (built.is_ok()) {
        // The padded value must match the modulus length exactly, while the unpadded one may be
        // shorter.
        if (built->evidence().size() != 64 ||
            built->client_public_padded().size() != exchange->modulus.size() ||
            built->client_public().size() > exchange->modulus.size()) {
            std::abort();
        }
        (void)built->verify_server(built->evidence());
    }
    return 0;
}
