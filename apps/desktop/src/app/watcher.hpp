// The snapshot watcher of a session tab: a task on the runtime that follows
// the session's snapshot channel, answers the Apple session choice from the
// saved host's stored choice (VNC), hands the first connection's
// certificate to the certificate keeper (RDP), reports the session's outcome
// once and hands every snapshot to the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/session.hpp"
#include "session/connect.hpp"

namespace runtime {
class Runtime;
}

namespace vellicast::app {

struct WatcherPorts {
    // Queues the snapshot (with the choice-wanted flag) for the UI thread;
    // false once the event loop is gone, which ends the watcher.
    std::function<bool(std::uint64_t tab, TabSnapshot snapshot, bool choice_wanted)> deliver;
    // The engine dropped its channels: the UI thread closes the tab.
    std::function<void(std::uint64_t tab)> closed;
};

// `session_choice` is the stored Apple session choice (session::kAskForChoice
// for none).
void spawn_vnc_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                       const vnc_engine::session::VncHandle& handle, std::uint64_t tab,
                       std::uint8_t session_choice, WatcherPorts ports);

void spawn_rdp_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                       const rdp_engine::session::RdpHandle& handle, std::uint64_t tab,
                       session::CertificateKeeper keeper,
                       session::StandardSecurityKeeper standard_keeper, WatcherPorts ports);

// Follows the session's cursor channel: every new cursor (or none) goes to
// the UI thread through `deliver`, which returns false once the event loop
// is gone; the watcher ends then or when the engine drops the channel.
void spawn_cursor_watcher(
    runtime::Runtime& runtime, std::uint64_t tab,
    runtime::WatchReceiver<session_core::session::SharedCursor> cursor,
    std::function<bool(std::uint64_t tab, session_core::session::SharedCursor cursor)> deliver);

// Watchers still running in this process (for tests): snapshot watchers,
// cursor watchers.
std::size_t live_watchers();
std::size_t live_cursor_watchers();

}  // namespace vellicast::app
