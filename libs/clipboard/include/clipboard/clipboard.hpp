#pragma once
// The pasteboard side of clipboard sharing: the record of what the local
// clipboard holds, and the two interfaces through which the pasteboard layer
// reports local copies and fetches promised data from a session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_core/session.hpp"

namespace clipboard {

using session_core::session::ClipboardFlavors;

// Four optional parts, in this order. The same shape as the session's
// ClipboardContents.
struct ClipboardContents {
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::vector<std::uint8_t>> tiff;
    std::optional<std::vector<std::uint8_t>> rtf;

    // No part at all.
    bool empty() const noexcept { return !text && !png && !tiff && !rtf; }

    bool operator==(const ClipboardContents&) const = default;
};

// Where local copies are reported for the host. Shared and callable from any
// thread; each operation answers true when the report was accepted.
class ClipboardSink {
  public:
    virtual ~ClipboardSink() = default;
    virtual bool send_text(std::string text) = 0;
    virtual bool send_contents(ClipboardContents contents) = 0;
    virtual bool send_offer(ClipboardFlavors flavors) = 0;
};

// The source of promised data. Called on the UI thread when another program
// pastes a promised type; may block its caller for a bounded time.
class ClipboardFetch {
  public:
    virtual ~ClipboardFetch() = default;
    virtual std::optional<ClipboardContents> fetch() = 0;
};

enum class ClipboardErrorKind : std::uint8_t {
    NotOnUiThread = 0,
    CannotOpen = 1,
    Rejected = 2,
    WindowCreationFailed = 3,
};

struct ClipboardError {
    ClipboardErrorKind kind = ClipboardErrorKind::Rejected;
    // The cause, for WindowCreationFailed.
    std::string detail;

    static ClipboardError not_on_ui_thread() { return {ClipboardErrorKind::NotOnUiThread, {}}; }
    static ClipboardError cannot_open() { return {ClipboardErrorKind::CannotOpen, {}}; }
    static ClipboardError rejected() { return {ClipboardErrorKind::Rejected, {}}; }
    static ClipboardError window_creation_failed(std::string cause) {
        return {ClipboardErrorKind::WindowCreationFailed, std::move(cause)};
    }

    // "clipboard access must run on the UI thread", ...
    std::string to_string() const;

    bool operator==(const ClipboardError&) const = default;
};

}  // namespace clipboard
