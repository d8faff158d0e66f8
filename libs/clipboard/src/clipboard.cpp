/*
 * Turns a clipboard error into the sentence that callers log: only a failed window creation adds
 * its cause from `detail`, and a kind outside the enumeration reads the same as a rejection.
 */
#include "clipboard/clipboard.hpp"

namespace clipboard {

std::string ClipboardError::to_string() const {
    switch (kind) {
        case ClipboardErrorKind::NotOnUiThread:
            return "clipboard access must run on the UI thread";
        case ClipboardErrorKind::CannotOpen:
            return "the clipboard could not be opened";
        case ClipboardErrorKind::Rejected:
            return "the clipboard rejected the remote contents";
        case ClipboardErrorKind::WindowCreationFailed:
            return "the clipboard window could not be created: " + detail;
    }
    return "the clipboard rejected the remote contents";
}

}  // namespace clipboard
