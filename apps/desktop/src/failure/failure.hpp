// The failure card's content from a session's last error: the title kind,
// the sentence code with its argument, and the detail line.
#pragma once

#include <optional>
#include <string>

#include "session_core/error.hpp"
#include "vellicast_ui/codes.hpp"

namespace vellicast::failure {

struct Failure {
    std::string argument;
    std::string detail;
    // The title, for Texts.failure_title.
    vellicast_ui::codes::FailureKind kind = vellicast_ui::codes::FailureKind::General;
    // The sentence, for Texts.failure_text.
    vellicast_ui::codes::FailureSentence code = vellicast_ui::codes::FailureSentence::None;

    // `was_connected`: the tab had been connected before, so a connection
    // failure is a lost connection.
    static Failure of(const std::optional<session_core::error::SessionError>& error,
                      bool was_connected);
    bool operator==(const Failure&) const = default;
};

}  // namespace vellicast::failure
