// One session as a tab holds it: the engine's handle (VNC or RDP) and the
// latest snapshot it published. The operations here take either engine.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "rdp_engine/session.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::app {

using session_core::session::SessionState;

// The latest snapshot of a tab's session.
class TabSnapshot {
  public:
    using Vnc = std::shared_ptr<const vnc_engine::session::VncSnapshot>;
    using Rdp = std::shared_ptr<const rdp_engine::session::RdpSnapshot>;

    explicit TabSnapshot(Vnc snapshot) : value_(std::move(snapshot)) {}
    explicit TabSnapshot(Rdp snapshot) : value_(std::move(snapshot)) {}

    SessionState state() const;
    // The snapshot of one engine; null for the other's.
    const vnc_engine::session::VncSnapshot* vnc() const;
    const rdp_engine::session::RdpSnapshot* rdp() const;

    // Calls f with the snapshot of either engine.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& s) -> decltype(auto) { return f(*s); }, value_);
    }

  private:
    std::variant<Vnc, Rdp> value_;
};

class Session {
  public:
    using Vnc = vnc_engine::session::VncHandle;
    using Rdp = rdp_engine::session::RdpHandle;

    explicit Session(Vnc handle) : handle_(std::move(handle)) {}
    explicit Session(Rdp handle) : handle_(std::move(handle)) {}

    bool is_vnc() const { return std::holds_alternative<Vnc>(handle_); }
    Vnc* vnc() { return std::get_if<Vnc>(&handle_); }
    const Vnc* vnc() const { return std::get_if<Vnc>(&handle_); }
    Rdp* rdp() { return std::get_if<Rdp>(&handle_); }
    const Rdp* rdp() const { return std::get_if<Rdp>(&handle_); }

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
    // An engine's own command; false for the other engine's session too.
    bool try_vnc(vnc_engine::session::VncCommand command);
    bool try_rdp(rdp_engine::session::RdpCommand command);

  private:
    std::variant<Vnc, Rdp> handle_;
};

}  // namespace vellicast::app
