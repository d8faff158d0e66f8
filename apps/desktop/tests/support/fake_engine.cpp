/*
 * Builds sessions that have channels but no protocol engine behind them, and lists them for the
 * test. The spawner creates a FakeSession, keeps it in sessions_ and hands its handle and surface
 * to the App, while the engine end stays in the session for publish and take_commands. Once end
 * has dropped that engine end, both do nothing. mutex_ guards the list.
 */
#include "support/fake_engine.hpp"

namespace vellicast::testing {

FakeSession::FakeSession(vnc_engine::SessionConfig config) : config_(std::move(config)) {
    vnc_engine::session::VncDetails details;
    // The details the channels open with already carry the quality the session was configured
    // with.
    details.quality = config_.quality;
    auto channels = session_core::session::open_session_channels<vnc_engine::session::VncDetails,
                                                                 vnc_engine::session::VncCommand>(
        runtime::CancelToken{}, details);
    auto created = framebuffer::Framebuffer::with_allocator(
        std::make_shared<framebuffer::HeapPixelAllocator>(), 1, 1);
    // Only the sender goes into the surface; the gate is dropped when the constructor returns.
    auto [gate, sender] = viewer_core::input::input_gate();
    (void)gate;
    handle_ = channels.handle;
    engine_.emplace(std::move(channels.engine));
    surface_.emplace(session_core::session::SessionSurface{
        std::make_shared<framebuffer::SharedFramebuffer>(std::move(*created)),
        std::make_shared<framebuffer::SurfaceMailbox>(), std::move(sender),
        std::move(channels.cursor)});
}

void FakeSession::publish(const std::function<void(Snapshot&)>& change) {
    if (engine_) engine_->snapshot.send_modify(change);
}

std::vector<FakeSession::Command> FakeSession::take_commands() {
    std::vector<Command> out;
    if (!engine_) return out;
    // Empties the channel without waiting, so a second call returns only what was sent since the
    // first.
    for (;;) {
        auto received = engine_->commands.try_recv_result();
        if (!received) break;
        out.push_back(std::move(*received));
    }
    return out;
}

void FakeSession::end() {
    engine_.reset();
}

vnc_engine::session::SpawnedSession FakeSession::spawned() const {
    return {*handle_, *surface_};
}

app::VncSpawner FakeEngine::spawner() {
    // The returned function keeps `this`, so the engine has to outlive whoever holds the spawner.
    return [this](vnc_engine::SessionConfig config)
               -> runtime::Result<vnc_engine::session::SpawnedSession,
                                  session_core::error::SessionError> {
        auto session = std::make_shared<FakeSession>(std::move(config));
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
        return session->spawned();
    };
}

void FakeEngine::end_all() {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_) session->end();
}

std::size_t FakeEngine::count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::shared_ptr<FakeSession> FakeEngine::session(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
}

}  // namespace vellicast::testing
