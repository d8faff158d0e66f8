// Opening sessions: every kind of target becomes connection parameters, the
// engine starts on the runtime, and the tab appears with its watchers and
// its clipboard link; the Graphics Pipeline's queue of the window.
#pragma once

#include <QQuickWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/keepers.hpp"
#include "app/pointer.hpp"
#include "app/session.hpp"
#include "app/stores.hpp"
#include "app/tabs.hpp"
#include "app/ui_link.hpp"
#include "app/window_geometry.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/settings.hpp"
#include "hosts/host_list.hpp"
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
namespace runtime {
class Runtime;
}
namespace media_linux {
class MediaFrameStore;
}
namespace vellicast::gfx {
class GfxOutput;
class GfxQueue;
}  // namespace vellicast::gfx
namespace vellicast::gpu {
class Gpu;
}

namespace vellicast::app {

// Starts a VNC session (tests start stand-ins that they drive themselves).
using VncSpawner = std::function<
    runtime::Result<vnc_engine::session::SpawnedSession, session_core::error::SessionError>(
        vnc_engine::SessionConfig config)>;

using RdpSpawner = std::function<
    runtime::Result<rdp_engine::session::SpawnedSession, session_core::error::SessionError>(
        rdp_engine::SessionConfig config)>;

class Sessions {
  public:
    // How the engines start and where they resolve host names: unset
    // spawners, the engines on the runtime; unset resolver, the system's.
    struct Engines {
        VncSpawner vnc;
        RdpSpawner rdp;
        std::shared_ptr<session_core::transport::Resolver> resolver;
    };
    // Opens tabs in `tabs` (their cursors go to `pointer`); knows saved
    // hosts from `hosts`, where it keeps a saved host it opened; reads the
    // settings' switches and the developer overrides in `environment`;
    // loads saved hosts from `stores` on the runtime's blocking pool (no
    // runtime: no session starts); sizes sessions that follow the window by
    // `window`; the framebuffers' memory comes from `gpu` (none: the heap).
    Sessions(Tabs& tabs, RemotePointer& pointer, hosts::HostList& hosts,
             const connection_store::AppSettings& settings, Keepers& keepers,
             const WindowGeometry& window, runtime::Runtime* runtime,
             std::shared_ptr<stores::Stores> stores, const session::EnvironmentReader& environment,
             const std::shared_ptr<gpu::Gpu>& gpu, Engines engines);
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

    Tabs& tabs_;
    RemotePointer& pointer_;
    hosts::HostList& hosts_;
    const connection_store::AppSettings& settings_;
    Keepers& keepers_;
    const WindowGeometry& window_;
    runtime::Runtime* runtime_;
    std::shared_ptr<stores::Stores> stores_;
    const session::EnvironmentReader& environment_;
    VncSpawner spawn_vnc_;
    RdpSpawner spawn_rdp_;
    std::shared_ptr<session_core::transport::Resolver> resolver_;
    // The framebuffers' memory; none until the GPU provides it (the heap).
    std::shared_ptr<framebuffer::PixelAllocator> allocator_;
    // Submits the tabs' Graphics Pipeline frames at each window frame.
    std::unique_ptr<gfx::GfxQueue> gfx_queue_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
