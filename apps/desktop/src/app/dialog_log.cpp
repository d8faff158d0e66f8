/*
 * Writes one debug line for a dialog change, joining the caller's view of the pointer with the
 * tabs and router as they stand at the call.
 */
#include "logging/log.hpp"

#include "app/dialog_log.hpp"

#include "app/tabs.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

}  // namespace

void DialogLog::log(std::string_view dialog, bool open, bool over_picture, bool grabbed) const {
    if (!logging::enabled(logging::Level::Debug, kTarget)) return;
    const auto selected = tabs_.selected();
    logging::debug(kTarget, "dialog changed", logging::field("dialog", dialog),
                   logging::field("open", open), logging::field("tabs", tabs_.tab_count()),
                   logging::field("current", selected ? static_cast<long long>(*selected) : -1),
                   logging::field("over_picture", over_picture), logging::field("grabbed", grabbed),
                   logging::field("grabbed_after", router_.session_buttons != 0));
}

// Samples the pointer now, so grabbed and grabbed_after come out equal; a caller that has already
// changed the dialog needs the longer form.
void DialogLog::log(std::string_view dialog, bool open) const {
    log(dialog, open, router_.pointer_owned(), router_.session_buttons != 0);
}

}  // namespace vellicast::app
