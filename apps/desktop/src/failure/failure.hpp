// The failure card's content from a session's last error: the title kind,
// the sentence code with its argument, and the detail line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session_core/error.hpp"

namespace vellicast::failure {

struct Failure {
    std::string argument;
    std::string detail;
    // Title code for Texts.failure_title (0: "The session failed").
    std::uint8_t kind = 0;
    // Sentence code for Texts.failure_text; 0 shows no sentence.
    std::uint8_t code = 0;

    // `was_connected`: the tab had been connected before, so a connection
    // failure is a lost connection.
    static Failure of(const std::optional<session_core::error::SessionError>& error,
                      bool was_connected);
    bool operator==(const Failure&) const = default;
};

}  // namespace vellicast::failure
