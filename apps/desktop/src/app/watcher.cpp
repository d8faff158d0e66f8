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

struct LiveCount {
    LiveCount() { g_live.fetch_add(1); }
    ~LiveCount() { g_live.fetch_sub(1); }
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;
};

bool allows(const SessionChoiceRequest& request, std::uint8_t choice) {
    switch (static_cast<SessionChoice>(choice)) {
        case SessionChoice::ShareConsoleAsking: return request.share_asking;
        case SessionChoice::ShareConsoleWithoutAsking: return request.share_without_asking;
        case SessionChoice::VirtualDisplay: return request.virtual_display;
    }
    return false;
}

// Connected once per tab, Closed and Failed as they come (each ends the
// watcher).
struct OutcomeReport {
    session::OutcomeObserver observer;
    bool connected_reported = false;

    template <class Snapshot>
    void report(const Snapshot& snapshot) {
        if (!observer) return;
        if (snapshot.state == SessionState::Connected && !connected_reported) {
            connected_reported = true;
            (*observer)(session::SessionOutcome::connected());
        } else if (snapshot.state == SessionState::Closed) {
            (*observer)(session::SessionOutcome::closed());
        } else if (snapshot.state == SessionState::Failed) {
            (*observer)(session::SessionOutcome::failed(
                snapshot.last_error ? snapshot.last_error->message : "the session failed"));
        }
    }
};

struct VncWatcher {
    explicit VncWatcher(runtime::WatchReceiver<vnc_engine::session::VncSnapshot> rx)
        : snapshot(std::move(rx)) {}

    OutcomeReport outcome;
    runtime::WatchReceiver<vnc_engine::session::VncSnapshot> snapshot;
    session_core::session::CommandSender<vnc_engine::session::VncCommand> commands;
    std::uint64_t tab = 0;
    std::uint8_t choice = session::kAskForChoice;
    bool choice_sent = false;
    WatcherPorts ports;

    // Answers the host's join question with the stored choice, once per
    // question; true when the user must be asked instead.
    bool answer_choice(const vnc_engine::session::VncSnapshot& s) {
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
            choice_sent = commands
                              .try_send(session_core::session::command::Engine<
                                        vnc_engine::session::VncCommand>{std::move(command)})
                              .is_ok();
        }
        return false;
    }
};

boost::asio::awaitable<void> run_vnc_watcher(std::shared_ptr<VncWatcher> w) {
    LiveCount live;
    auto current = w->snapshot.borrow_and_update();
    for (;;) {
        const bool choice_wanted = w->answer_choice(*current);
        w->outcome.report(*current);
        const bool ended = session_core::session::is_final(current->state);
        if (!w->ports.deliver(w->tab, TabSnapshot(current), choice_wanted)) co_return;
        if (ended) co_return;
        auto change = w->snapshot.changed();
        auto changed = co_await std::move(change);
        if (!changed) {
            w->ports.closed(w->tab);
            co_return;
        }
        current = w->snapshot.borrow_and_update();
    }
}

}  // namespace

void spawn_vnc_watcher(runtime::Runtime& runtime, session::OutcomeObserver observer,
                       const vnc_engine::session::VncHandle& handle, std::uint64_t tab,
                       std::uint8_t session_choice, WatcherPorts ports) {
    auto watcher = std::make_shared<VncWatcher>(handle.snapshot);
    watcher->outcome.observer = std::move(observer);
    watcher->commands = handle.commands;
    watcher->tab = tab;
    watcher->choice = session_choice;
    watcher->ports = std::move(ports);
    auto task = run_vnc_watcher(std::move(watcher));
    runtime.spawn(std::move(task));
}

std::size_t live_watchers() {
    return g_live.load();
}

}  // namespace vellicast::app
