// Opening sessions as one part of the App: every kind of target becomes
// connection parameters, the engine starts on the runtime, and the tab
// appears with its watchers and its clipboard link; the keepers that save
// what a session confirmed; the Graphics Pipeline's queue of the window.
#pragma once

#include <QQuickWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session.hpp"
#include "connection_store/profile.hpp"
#include "hosts/target.hpp"
#include "rdp_engine/session.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "session/connect.hpp"
#include "session_core/session.hpp"
#include "session_core/transport.hpp"
#include "vnc_engine/session.hpp"

namespace framebuffer {
class PixelAllocator;
}
namespace media_linux {
class MediaFrameStore;
}
namespace vellicast::gfx {
class GfxOutput;
class GfxQueue;
}  // namespace vellicast::gfx

namespace vellicast::app {

class App;
class ProfileJobs;

// Starts a VNC session (tests start stand-ins that they drive themselves).
using VncSpawner = std::function<
    runtime::Result<vnc_engine::session::SpawnedSession, session_core::error::SessionError>(
        vnc_engine::SessionConfig config)>;

using RdpSpawner = std::function<
    runtime::Result<rdp_engine::session::SpawnedSession, session_core::error::SessionError>(
        rdp_engine::SessionConfig config)>;

class Sessions {
  public:
    // Unset spawners: the engines on the App's runtime; unset resolver: the
    // system's.
    Sessions(App& app, VncSpawner spawn_vnc, RdpSpawner spawn_rdp,
             std::shared_ptr<session_core::transport::Resolver> resolver);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // The window the tabs' Graphics Pipeline frames are submitted with.
    // Once, when the App starts.
    void attach_window(QQuickWindow& window);

    // A saved host or an endpoint; `replace` names the tab the new one takes
    // the place of (Reconnect).
    void connect_target(const hosts::Target& target, std::optional<std::uint64_t> replace = {});
    // Loads the saved host and its password on a blocking job, then opens it.
    void connect_profile(const std::string& id, std::optional<std::uint64_t> replace = {});
    // An endpoint that is not saved, with the developer overrides.
    // `not_saved_as` names a saved host that this endpoint was found not to
    // be: a password the host takes is never written into that one.
    void connect_ad_hoc(const std::string& endpoint, const std::optional<std::string>& name,
                        session::Protocol protocol, std::optional<std::uint64_t> replace = {},
                        std::optional<connection_store::ProfileId> not_saved_as = {});
    // True when a tab was opened.
    bool open_session(session::ConnectParameters parameters,
                      std::optional<std::uint64_t> replace = {});

    // ---- keepers

    session::OutcomeObserver outcome_observer(std::optional<connection_store::ProfileId> profile,
                                              std::string name, std::string host,
                                              std::uint16_t port, session::Protocol protocol);
    session::CredentialKeeper credential_keeper(const connection_store::ProfileId& id);
    session::CredentialKeeper ad_hoc_credential_keeper(
        std::string host, std::string name, std::uint16_t port, session::Protocol protocol,
        std::optional<connection_store::ProfileId> not_saved_as = {});
    session::CertificateKeeper certificate_keeper(const connection_store::ProfileId& id);
    session::StandardSecurityKeeper standard_security_keeper(const connection_store::ProfileId& id);

    const std::shared_ptr<ProfileJobs>& profile_jobs() const { return profile_jobs_; }

  private:
    void clear_reconnect_request(std::optional<std::uint64_t> tab);
    // A discovered row that names a saved host of its protocol: checks on a
    // blocking job where the saved host's name resolves, then opens the
    // saved host or the row's endpoint unsaved.
    void connect_discovered(const hosts::EndpointTarget& endpoint,
                            const connection_store::ConnectionProfile& saved,
                            std::optional<std::uint64_t> replace);
    struct Started {
        Session session;
        session_core::session::SessionSurface surface;
        // A High Performance session's decoded tiles.
        std::shared_ptr<media_linux::MediaFrameStore> media = nullptr;
        // The Graphics Pipeline's output, for an RDP session that has it.
        std::shared_ptr<gfx::GfxOutput> gfx = nullptr;
    };
    // Builds the engine's configuration and starts it; logs why not.
    std::optional<Started> start_vnc(session::ConnectParameters& parameters,
                                     const std::string& address);
    std::optional<Started> start_rdp(session::ConnectParameters& parameters,
                                     const std::string& address);
    void open_profile_result(std::optional<std::uint64_t> replace,
                             connection_store::ConnectionProfile profile,
                             std::optional<runtime::SecretBuffer> password);

    App& app_;
    VncSpawner spawn_vnc_;
    RdpSpawner spawn_rdp_;
    std::shared_ptr<session_core::transport::Resolver> resolver_;
    std::shared_ptr<ProfileJobs> profile_jobs_;
    // The framebuffers' memory; none until the GPU provides it (the heap).
    std::shared_ptr<framebuffer::PixelAllocator> allocator_;
    // Submits the tabs' Graphics Pipeline frames at each window frame.
    std::unique_ptr<gfx::GfxQueue> gfx_queue_;
};

}  // namespace vellicast::app
