#pragma once
// Text checks shared by the sign-in exchanges and the session set-up.

#include <cstdint>
#include <span>

namespace vnc_engine {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vnc_engine
