#pragma once
// Set-1 scan codes of the physical keys, as RDP keyboard events carry them.

#include <cstdint>
#include <optional>

#include "viewer_core/key.hpp"

namespace rdp_engine::keys {

struct ScanCode {
    std::uint8_t code = 0;
    // Sent with the E0 prefix.
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};

// None for keys that send nothing (Fn, and Pause, which has a sequence of
// its own).
std::optional<ScanCode> key_scancode(viewer_core::key::Key key) noexcept;

}  // namespace rdp_engine::keys
