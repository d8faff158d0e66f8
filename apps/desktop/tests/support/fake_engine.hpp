// A stand-in for the VNC engine: the App starts "sessions" whose channels
// the test holds, so the test publishes the snapshots and reads the
// commands the App sends, and sees the configuration it was given.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/app.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::testing {

class FakeSession {
  public:
    using Snapshot = vnc_engine::session::VncSnapshot;
    using Command = vnc_engine::session::VncSessionCommand;

    explicit FakeSession(vnc_engine::SessionConfig config);

    const vnc_engine::SessionConfig& config() const { return config_; }
    // Publishes a change of the current snapshot.
    void publish(const std::function<void(Snapshot&)>& change);
    // The commands the App sent so far, taken out of the channel.
    std::vector<Command> take_commands();
    // Drops every engine end: the watcher sees the channels close.
    void end();
    bool cancelled() const { return handle_->cancel.is_cancelled(); }

    vnc_engine::session::SpawnedSession spawned() const;

  private:
    vnc_engine::SessionConfig config_;
    std::optional<vnc_engine::session::VncHandle> handle_;
    std::optional<session_core::session::EngineChannels<vnc_engine::session::VncDetails,
                                                        vnc_engine::session::VncCommand>>
        engine_;
    std::optional<session_core::session::SessionSurface> surface_;
};

class FakeEngine {
  public:
    app::VncSpawner spawner();
    std::size_t count() const;
    std::shared_ptr<FakeSession> session(std::size_t index) const;
    std::shared_ptr<FakeSession> last() const { return session(count() - 1); }
    // Every session's engine goes away.
    void end_all();

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace vellicast::testing
