// Texts of MediaError.

#include "apple_media/error.hpp"

#include <cstring>

namespace apple_media {

// Authentication and replay errors have fixed texts that leave out what_; the other kinds build
// theirs around it.
std::string MediaError::text() const {
    const std::string what(what_);
    switch (kind_) {
        case Kind::LimitExceeded:
            return what + " exceeds the configured media limit";
        case Kind::Truncated:
            return "truncated " + what;
        case Kind::Malformed:
            return "malformed " + what;
        case Kind::AuthenticationFailed:
            return "srtp authentication failed";
        case Kind::Replay:
            return "srtp replay";
        case Kind::Overflow:
            return "arithmetic overflow in " + what;
        case Kind::Decoder:
            return "media decoder: " + what;
    }
    return what;
}

// Allocates nothing: the result is a literal or what_ itself, so it lives as long as the text the
// error was made with.
const char* MediaError::short_text() const noexcept {
    switch (kind_) {
        case Kind::AuthenticationFailed:
            return "srtp authentication";
        case Kind::Replay:
            return "srtp replay";
        default:
            return what_;
    }
}

std::string MediaError::debug() const {
    // Indexed by the numeric value of kind_, so the order here must follow the enum, and a new
    // kind needs a name here.
    static constexpr const char* kNames[] = {
        "LimitExceeded", "Truncated", "Malformed", "AuthenticationFailed",
        "Replay",        "Overflow",  "Decoder"};
    std::string out = kNames[static_cast<unsigned>(kind_)];
    if (*what_) out += std::string("(") + what_ + ")";
    return out;
}

bool MediaError::operator==(const MediaError& other) const noexcept {
    // Compares characters and not addresses, so equal texts held in different places still match.
    return kind_ == other.kind_ && std::strcmp(what_, other.what_) == 0;
}

}  // namespace apple_media
