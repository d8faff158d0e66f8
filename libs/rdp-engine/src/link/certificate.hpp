#pragma once
// The fingerprint by which a host's certificate is trusted: SHA-256 over
// the DER encoding of the leaf certificate, given as PEM or DER.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace rdp_engine::link {

runtime::Result<std::array<std::uint8_t, 32>, std::string> certificate_fingerprint(
    std::span<const std::uint8_t> certificate);

}  // namespace rdp_engine::link
