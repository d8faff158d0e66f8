// One session as a tab holds it: the engine's handle with its surface, and
// the latest snapshot it published. Only VNC sessions exist so far; the RDP
// engine's handle becomes a second alternative of the same variants, and
// the operations here take both.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "session_core/session.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::app {

using session_core::session::SessionState;

// The latest snapshot of a tab's session.
class TabSnapshot {
  public:
    using Vnc = std::shared_ptr<const vnc_engine::session::VncSnapshot>;

    explicit TabSnapshot(Vnc snapshot) : value_(std::move(snapshot)) {}

    SessionState state() const;
    // The VNC snapshot; null for another engine's.
    const vnc_engine::session::VncSnapshot* vnc() const;
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& s) -> decltype(auto) { return f(*s); }, value_);
    }

  private:
    std::variant<Vnc> value_;
};

class Session {
  public:
    using Vnc = vnc_engine::session::VncHandle;

    explicit Session(Vnc handle) : handle_(std::move(handle)) {}

    bool is_vnc() const { return std::holds_alternative<Vnc>(handle_); }
    Vnc* vnc() { return std::get_if<Vnc>(&handle_); }
    const Vnc* vnc() const { return std::get_if<Vnc>(&handle_); }

    // The state of the session's current snapshot, read from its channel
    // without marking it seen.
    SessionState state() const;
    // The current snapshot as the channel holds it now.
    TabSnapshot current() const;
    // Ends the session: the engine publishes Closed and drops its channels.
    void cancel() const;

    // Non-waiting sends of the commands every engine takes; false when the
    // channel is full or closed.
    bool try_credentials(session_core::session::Credentials credentials);
    bool try_view_only(bool on);
    bool try_disconnect();

  private:
    std::variant<Vnc> handle_;
};

}  // namespace vellicast::app
