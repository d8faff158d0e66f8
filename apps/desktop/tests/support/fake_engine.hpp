// Stand-ins for the engines: the App starts "sessions" whose channels the
// test holds, so the test publishes the snapshots and reads the commands
// the App sends, and sees the configuration it was given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "rdp_engine/session.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::testing {

// Holds both sides of one session: handle_ and surface_ are what the App receives, engine_ is the
// end an engine would work with. The template parameters let the same body serve VNC and RDP. An
// engaged engine_ means the session is running; after end() the publish methods do nothing and the
// take methods return empty lists.
template <class Details, class EngineCommand, class Config, class Spawned>
class FakeSessionOf {
  public:
    using Snapshot = session_core::session::SessionSnapshot<Details>;
    using Command = session_core::session::SessionCommand<EngineCommand>;

    explicit FakeSessionOf(Config config) : config_(std::move(config)) {
        auto channels = session_core::session::open_session_channels<Details, EngineCommand>(
            runtime::CancelToken{});
        // One pixel by one is enough to build the surface that every spawned session has to carry.
        auto created = framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 1, 1);
        auto [gate, sender] = viewer_core::input::input_gate();
        (void)gate;
        handle_.emplace(channels.handle);
        engine_.emplace(std::move(channels.engine));
        surface_.emplace(session_core::session::SessionSurface{
            std::make_shared<framebuffer::SharedFramebuffer>(std::move(*created)),
            std::make_shared<framebuffer::SurfaceMailbox>(), std::move(sender),
            std::move(channels.cursor)});
    }

    const Config& config() const { return config_; }
    // Publishes a change of the current snapshot.
    void publish(const std::function<void(Snapshot&)>& change) {
        // The change is applied to the current snapshot, so fields it does not touch keep their
        // values from one publish to the next.
        if (engine_) engine_->snapshot.send_modify(change);
    }
    // Publishes the host's pointer shape (null: none).
    void publish_cursor(session_core::session::SharedCursor cursor) {
        if (engine_) engine_->cursor.send(std::move(cursor));
    }
    // The commands the App sent so far, taken out of the channel.
    std::vector<Command> take_commands() {
        std::vector<Command> out;
        if (!engine_) return out;
        for (;;) {
            auto received = engine_->commands.try_recv_result();
            // No value ends the loop, so the call returns at once with what had arrived, in the
            // order it was received.
            if (!received) break;
            out.push_back(std::move(*received));
        }
        return out;
    }
    // The engine's own commands among them.
    std::vector<EngineCommand> take_engine_commands() {
        std::vector<EngineCommand> out;
        // This drains the whole channel, and commands of other kinds are discarded. A test that
        // needs both kinds should call take_commands once and sort the result itself.
        for (auto& c : take_commands()) {
            if (auto* e = std::get_if<session_core::session::command::Engine<EngineCommand>>(&c)) {
                out.push_back(std::move(e->command));
            }
        }
        return out;
    }
    // Drops every engine end: the watcher sees the channels close.
    void end() { engine_.reset(); }
    // Reads the token in the handle, which end() leaves in place, so it can still be asked after
    // the session has ended.
    bool cancelled() const { return handle_->cancel.is_cancelled(); }
    // Returns copies, so the fake keeps its own handle and surface.
    Spawned spawned() const { return {*handle_, *surface_}; }

  private:
    Config config_;
    std::optional<session_core::session::SessionHandle<Details, EngineCommand>> handle_;
    std::optional<session_core::session::EngineChannels<Details, EngineCommand>> engine_;
    std::optional<session_core::session::SessionSurface> surface_;
};

using FakeSession = FakeSessionOf<vnc_engine::session::VncDetails, vnc_engine::session::VncCommand,
                                  vnc_engine::SessionConfig, vnc_engine::session::SpawnedSession>;
using FakeRdpSession =
    FakeSessionOf<rdp_engine::session::RdpDetails, rdp_engine::session::RdpCommand,
                  rdp_engine::SessionConfig, rdp_engine::session::SpawnedSession>;

// Keeps every session its spawner created, in order of creation, so a test can reach the first one
// as session(0). Sessions are never removed: count() stays the same after end_all.
template <class Session>
class FakeEngineOf {
  public:
    // Config cannot be deduced, as there is no argument to take it from; callers name it, as in
    // spawner<vnc_engine::SessionConfig>().
    template <class Config>
    auto spawner() {
        // Captures `this`, so the engine must outlive the function.
        return [this](Config config) -> runtime::Result<decltype(std::declval<Session>().spawned()),
                                                        session_core::error::SessionError> {
            auto session = std::make_shared<Session>(std::move(config));
            // The session is built before the lock is taken, so the lock covers only the list.
            std::lock_guard lock(mutex_);
            sessions_.push_back(session);
            return session->spawned();
        };
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }
    std::shared_ptr<Session> session(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return index < sessions_.size() ? sessions_[index] : nullptr;
    }
    // With no sessions, 0 - 1 wraps to the largest size_t, which fails the range check in
    // session() and gives null. The two calls lock separately, but the list only grows, so an
    // index from count() stays valid.
    std::shared_ptr<Session> last() const { return session(count() - 1); }
    // Every session's engine goes away.
    void end_all() {
        std::lock_guard lock(mutex_);
        for (auto& session : sessions_) session->end();
    }

  private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Session>> sessions_;
};

using FakeEngine = FakeEngineOf<FakeSession>;
using FakeRdpEngine = FakeEngineOf<FakeRdpSession>;

}  // namespace vellicast::testing
