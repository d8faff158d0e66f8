/*
 * Runs one coroutine for a session's snapshots and another for its cursors, both spawned on the
 * runtime. For each snapshot the coroutine first lets the protocol's hooks act on it, then reports
 * the outcome, then passes it on through the ports with the flag the hooks returned. VNC and RDP
 * share this loop through templates and differ in their hooks. A watcher's state belongs to its
 * own coroutine and is used without locks; the two live counters are shared between watchers and
 * are therefore atomic.
 */
#include "app/watcher.hpp"

#include <atomic>
#include <memory>

#include "runtime/runtime.hpp"

namespace vellicast::app {

namespace {

using session_core::session::SessionState;
using vnc_engine::session::SessionChoice;
using vnc_engine::session::SessionChoiceRequest;

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_live_cursors{0};

// Counts a coroutine for as long as this object sits in its frame, so every way out, including the
// destruction of a suspended frame, lowers the counter again. Copying is forbidden because a copy
// would subtract without having added.
struct LiveCount {
    explicit LiveCount(std::atomic<std::size_t>& count = g_live) : count_(count) {
        count_.fetch_add(1);
    }
    ~LiveCount() { count_.fetch_sub(1); }
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;

  private:
    std::atomic<std::size_t>& count_;
};

// The stored byte is cast without a range check: a value that matches none of the cases reaches
// the final false, and the user is then asked.
bool allows(const SessionChoiceRequest& request, std::uint8_t choice) {
    switch (static_cast<SessionChoice>(choice)) {
        case SessionChoice::ShareConsoleAsking:
            return request.share_asking;
        case SessionChoice::ShareConsoleWithoutAsking:
            return request.share_without_asking;
        case SessionChoice::VirtualDisplay:
            return request.virtual_display;
    }
    return false;
}

// The answers that depend on the engine: VNC's join choice, RDP's
// certificate. Each `on_snapshot` returns whether the user must be asked to
// choose how to join.
struct VncHooks {
    session_core::session::CommandSender<vnc_engine::session::VncCommand> commands;
    std::uint8_t choice = session::kAskForChoice;
    // Goes back to false when a snapshot carries no question, so that a question asked again later
    // gets its own answer.
    bool choice_sent = false;

    // The stored choice answers the host's join question once per question.
    bool on_snapshot(const vnc_engine::session::VncSnapshot& s) {
        const auto& request = s.details.session_choice;
        if (!request) {
            choice_sent = false;
            return false;
        }
        // A declined choice, no stored one, or one this host does not offer
        // (the engine would wait for an offered one forever): the user decides.
        if (request->refused_before || choice == session::kAskForChoice ||
            !allows(*request, choice)) {
            return true;
        }
        if (!choice_sent) {
            vnc_engine::session::VncCommand command =
                vnc_engine::session::vnc_command::ChooseSession{static_cast<SessionChoice>(choice)};
            // Becomes true only if the command was accepted. After a failed send, the next
            // snapshot that still carries the question tries again; after a good one, further
            // snapshots send nothing.
            choice_sent =
                commands
                    .try_send(
                        session_core::session::command::Engine<vnc_engine::session::VncCommand>{
                            std::move(command)})
                    .is_ok();
        }
        return false;
    }
};

struct RdpHooks {
    session::CertificateKeeper keeper;
    session::StandardSecurityKeeper standard_keeper;
    bool fingerprint_sent = false;
    bool standard_sent = false;

    // The certificate of the first connection is remembered, once per tab,
    // and so is a consent to standard RDP security.
    bool on_snapshot(const rdp_engine::session::RdpSnapshot& s) {
        // Both keepers wait for Connected, so an attempt that fails before that leaves nothing
        // remembered.
        if (s.state != SessionState::Connected) return false;
        // A Connected snapshot without a fingerprint leaves the flag false, so a later one can
        // still supply it. Once set, the flag holds for the watcher's life, and a different
        // fingerprint in a later snapshot is not handed on.
        if (!fingerprint_sent && keeper && s.details.presented_fingerprint) {
            fingerprint_sent = true;
            (*keeper)(*s.details.presented_fingerprint);
        }
        if (!standard_sent && standard_keeper &&
            s.security == session_core::session::ConnectionSecurity::RdpPlain) {
            standard_sent = true;
            (*standard_keeper)();
        }
        return false;
    }
};

template <class Details, class Hooks>
struct Watcher {
    Watcher(runtime::WatchReceiver<session_core::session::SessionSnapshot<Details>> rx, Hooks h)
        : snapshot(std::move(rx)), hooks(std::move(h)) {}

    runtime::WatchReceiver<session_core::session::SessionSnapshot<Details>> snapshot;
    Hooks hooks;
    session::OutcomeObserver observer;
    bool connected_reported = false;
    std::uint64_t tab = 0;
    WatcherPorts ports;

    // Connected once per tab, Closed and Failed as they come (each ends the
    // watcher).
    void report(const session_core::session::SessionSnapshot<Details>& s) {
        if (!observer) return;
        // The Connected state can repeat: Connected, Connected, Closed gives connected() once and
        // then closed(). The ending states need no flag, because run_watcher stops after a final
        // snapshot.
        if (s.state == SessionState::Connected && !connected_reported) {
            connected_reported = true;
            (*observer)(session::SessionOutcome::connected());
        } else if (s.state == SessionState::Closed) {
            (*observer)(session::SessionOutcome::closed());
        } else if (s.state == SessionState::Failed) {
            (*observer)(session::SessionOutcome::failed(s.last_error ? s.last_error->message
                                                                     : "the session failed"));
        }
    }
};

// The shared pointer is taken by value so that the coroutine frame keeps the watcher alive after
// spawn_watcher has returned.
template <class Details, class Hooks>
boost::asio::awaitable<void> run_watcher(std::shared_ptr<Watcher<Details, Hooks>> w) {
    LiveCount live;
    // The first snapshot is handled before any wait, so a session that is already connected or
    // over when the watcher starts is still reported and delivered.
    auto current = w->snapshot.borrow_and_update();
    for (;;) {
        const bool choice_wanted = w->hooks.on_snapshot(*current);
        w->report(*current);
        // Acted on only after the delivery below, since the UI must receive the final snapshot
        // too.
        const bool ended = session_core::session::is_final(current->state);
        if (!w->ports.deliver(w->tab, TabSnapshot(current), choice_wanted)) co_return;
        if (ended) co_return;
        auto change = w->snapshot.changed();
        auto changed = co_await std::move(change);
        // The one exit that calls ports.closed: the channel went away and no final snapshot has
        // told the UI that the session is over.
        if (!changed) {
            w->ports.closed(w->tab);
            co_return;
        }
        current = w->snapshot.borrow_and_update();
    }
}

template <class Details, class Hooks, class Handle>
void spawn_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                   const Handle& handle, std::uint64_t tab, Hooks hooks, WatcherPorts ports) {
    // The handle is const, so its receiver is copied and the caller's handle keeps its own. Every
    // field is filled in before the spawn, because from then on the coroutine uses them without a
    // lock.
    auto watcher = std::make_shared<Watcher<Details, Hooks>>(handle.snapshot, std::move(hooks));
    watcher->observer = std::move(observer);
    watcher->tab = tab;
    watcher->ports = std::move(ports);
    auto task = run_watcher(std::move(watcher));
    runtime.spawn(std::move(task));
}

using CursorDeliver = std::function<bool(std::uint64_t, session_core::session::SharedCursor)>;

// Unlike run_watcher, this waits for a change before its first read, and it ends silently when the
// channel is dropped, leaving the closed report to the snapshot watcher.
boost::asio::awaitable<void> run_cursor_watcher(
    std::uint64_t tab, runtime::WatchReceiver<session_core::session::SharedCursor> cursor,
    CursorDeliver deliver) {
    LiveCount live(g_live_cursors);
    for (;;) {
        auto change = cursor.changed();
        auto changed = co_await std::move(change);
        if (!changed) co_return;
        // Taken into a local so that nothing borrowed from the channel is held during the delivery
        // or the next wait.
        session_core::session::SharedCursor current = *cursor.borrow_and_update();
        if (!deliver(tab, std::move(current))) co_return;
    }
}

}  // namespace

void spawn_cursor_watcher(runtime::Runtime& runtime, std::uint64_t tab,
                          runtime::WatchReceiver<session_core::session::SharedCursor> cursor,
                          CursorDeliver deliver) {
    auto task = run_cursor_watcher(tab, std::move(cursor), std::move(deliver));
    runtime.spawn(std::move(task));
}

void spawn_vnc_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                       const vnc_engine::session::VncHandle& handle, std::uint64_t tab,
                       std::uint8_t session_choice, WatcherPorts ports) {
    spawn_watcher<vnc_engine::session::VncDetails>(runtime, std::move(observer), handle, tab,
                                                   VncHooks{handle.commands, session_choice, false},
                                                   std::move(ports));
}

void spawn_rdp_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                       const rdp_engine::session::RdpHandle& handle, std::uint64_t tab,
                       session::CertificateKeeper keeper,
                       session::StandardSecurityKeeper standard_keeper, WatcherPorts ports) {
    spawn_watcher<rdp_engine::session::RdpDetails>(
        runtime, std::move(observer), handle, tab,
        RdpHooks{std::move(keeper), std::move(standard_keeper), false, false}, std::move(ports));
}

// A watcher counts from the moment its body starts, not from the spawn, so the number can lag
// briefly behind a spawn call.
std::size_t live_watchers() {
    return g_live.load();
}

std::size_t live_cursor_watchers() {
    return g_live_cursors.load();
}

}  // namespace vellicast::app
