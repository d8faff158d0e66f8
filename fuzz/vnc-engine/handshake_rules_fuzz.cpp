// Host bytes through the decisions of the handshake: the banner and the
// version it negotiates, the RFB 3.3 type, the offered security list and the
// choice among it, a reason's UTF-8 check, a security result, and the Apple
// Diffie-Hellman parameters the host sends (generator, key length, modulus
// and public value). The first byte picks the profile.
#include <cstddef>
#include <cstdint>

#include "session/negotiate.hpp"

using namespace vnc_engine;
using namespace vnc_engine::session::negotiate;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 12 + 4 + 1) return 0;
    const std::uint8_t profile = data[0];
    auto config = SessionConfig::new_for("fuzz:5900");
    if (profile & 1) config = std::move(config).with_password("pw");
    if (profile & 2) config = std::move(config).with_apple_credentials("user", "pass");
    config.prompt_for_credentials = (profile & 4) != 0;
    config.view_only = (profile & 8) != 0;
    config.allow_no_security = (profile & 16) != 0;
    config.prefer_apple_dh = (profile & 32) != 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);

    if (auto server = RfbVersion::parse_banner(in.first(12))) {
        if (auto version = negotiated_version(*server)) {
            (void)client_banner(*server, *version);
            (void)result_has_reason(*version, *server);
        }
    }
    in = in.subspan(12);
    const std::uint32_t type = be32(in.data());
    (void)security_33(type, config);
    (void)security_result_error(type, std::nullopt, ConnectionSecurity::None);
    in = in.subspan(4);

    const std::size_t count = std::min<std::size_t>(in[0], in.size() - 1);
    const auto types = in.subspan(1, count);
    const auto methods = offered_methods(types, config);
    std::optional<CredentialKind> remembered =
        (profile & 64) ? std::optional(CredentialKind::NoSecurity) : std::nullopt;
    // The handshake ends with an error on an empty list before any choice.
    if (!methods.empty()) {
        const auto pick = choose_without_prompt(methods, config, remembered);
        if (auto* index = std::get_if<std::size_t>(&pick)) {
            if (*index >= methods.size()) __builtin_trap();
            (void)wire_type(methods[*index].security);
        }
    }
    (void)is_valid_utf8(types);
    in = in.subspan(1 + count);

    // Apple Diffie-Hellman: generator, key length, then 2 x L bytes.
    if (in.size() < 4) return 0;
    const std::uint16_t generator = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    const std::size_t length = static_cast<std::size_t>(in[2] << 8 | in[3]);
    in = in.subspan(4);
    if (length > 512 || in.size() < 2 * length) return 0;
    auth::AppleDhChallenge challenge;
    challenge.generator = generator;
    challenge.modulus.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
    challenge.server_public.assign(in.begin() + static_cast<std::ptrdiff_t>(length),
                                   in.begin() + static_cast<std::ptrdiff_t>(2 * length));
    runtime::SeededRandom random(size);
    const std::uint8_t user[] = {'u'};
    auto response = auth::build_apple_dh_response(challenge, user, {}, random);
    if (response && response->response.size() != 128 + length) __builtin_trap();
    return 0;
}
