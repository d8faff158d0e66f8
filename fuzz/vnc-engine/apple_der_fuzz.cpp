// The server's public key: the tolerant DER reader and the RSA key parser,
// then the identity encrypted under whatever key was accepted.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vnc_engine/apple_srp.hpp"

namespace srp = vnc_engine::apple_srp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> der(data, size);
    auto key = srp::parse_rsa_public_key(der);
    if (key.is_err()) return 0;
    if (key->modulus_length < 128 || key->modulus_length > 512 || key->modulus.empty() ||
        (key->modulus.back() & 1) == 0) {
        std::abort();
    }
    runtime::SeededRandom random(size);
    const std::uint8_t account[] = {'f', 'u', 'z', 'z'};
    auto cipher = srp::encrypt_identity(*key, account, random);
    if (cipher.is_ok() && cipher->size() != key->modulus_length) std::abort();

    srp::Der reader(der);
    while (reader.element().is_ok()) {
    }
    return 0;
}
