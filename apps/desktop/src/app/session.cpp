/*
 * Lets a tab use a VNC or an RDP session without asking which it holds. Shared operations visit
 * the variant and act on whichever handle or snapshot is there, while engine-specific ones go
 * through a pointer that is null for the other engine. State and snapshots are read from the
 * handle's snapshot channel, and commands go the other way through its command channel.
 */
#include "app/session.hpp"

namespace vellicast::app {

namespace command = session_core::session::command;

SessionState TabSnapshot::state() const {
    // The visit dereferences the held pointer, so a TabSnapshot must be built from a non-null one.
    return visit([](const auto& s) { return s.state; });
}

const vnc_engine::session::VncSnapshot* TabSnapshot::vnc() const {
    const Vnc* s = std::get_if<Vnc>(&value_);
    return s != nullptr ? s->get() : nullptr;
}

const rdp_engine::session::RdpSnapshot* TabSnapshot::rdp() const {
    const Rdp* s = std::get_if<Rdp>(&value_);
    return s != nullptr ? s->get() : nullptr;
}

SessionState Session::state() const {
    return std::visit([](const auto& h) { return h.snapshot.borrow()->state; }, handle_);
}

TabSnapshot Session::current() const {
    return std::visit([](const auto& h) { return TabSnapshot(h.snapshot.borrow()); }, handle_);
}

void Session::cancel() const {
    std::visit([](const auto& h) { h.cancel.cancel(); }, handle_);
}

bool Session::try_credentials(session_core::session::Credentials credentials) {
    return std::visit(
        [&](auto& h) {
            return h.commands.try_send(command::Credentials{std::move(credentials)}).is_ok();
        },
        handle_);
}

bool Session::try_view_only(bool on) {
    return std::visit(
        [&](auto& h) { return h.commands.try_send(command::SetViewOnly{on}).is_ok(); }, handle_);
}

bool Session::try_disconnect() {
    return std::visit([](auto& h) { return h.commands.try_send(command::Disconnect{}).is_ok(); },
                      handle_);
}

bool Session::try_vnc(vnc_engine::session::VncCommand c) {
    Vnc* h = vnc();
    // The null test comes first, so a command for the wrong engine is dropped with false and no
    // channel is touched.
    return h != nullptr &&
           h->commands.try_send(command::Engine<vnc_engine::session::VncCommand>{std::move(c)})
               .is_ok();
}

bool Session::try_rdp(rdp_engine::session::RdpCommand c) {
    Rdp* h = rdp();
    return h != nullptr &&
           h->commands.try_send(command::Engine<rdp_engine::session::RdpCommand>{std::move(c)})
               .is_ok();
}

}  // namespace vellicast::app
