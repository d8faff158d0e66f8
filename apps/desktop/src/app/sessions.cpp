// Opening sessions: every kind of target becomes connection parameters, the
// engine is started on the runtime and the tab with its watcher, its row and
// its clipboard link appears.

#include "logging/log.hpp"

#include "app/sessions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/pointer.hpp"
#include "app/profile_jobs.hpp"
#include "app/rdp_audio.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "app/watcher.hpp"
#include "app/window_area.hpp"
#include "clipboard/session.hpp"
#include "compositor/cpu_compositor.hpp"
#include "compositor/gfx_compositor.hpp"
#include "compositor/gfx_picture_output.hpp"
#include "compositor/gfx_queue.hpp"
#include "hosts/host_list.hpp"
#include "platform/linux_media.hpp"
#include "runtime/runtime.hpp"
#include "session_core/transport.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

// The engine's configuration, or why the session cannot start (logged).
template <class Config>
std::optional<Config> usable(runtime::Result<Config, std::string> config,
                             const std::string& address, std::size_t hints) {
    // The config arrives by value, so its content can be moved out at the end. The hint count is a
    // separate argument because the callers have already moved the hint list into the config by
    // the time this runs.
    if (!config) {
        logging::warn(kTarget, fmt::format("the session cannot start: {}", config.error()),
                      logging::field("endpoint", address));
        return std::nullopt;
    }
    if (hints != 0) {
        logging::debug(kTarget, "discovered addresses for the session",
                       logging::field("endpoint", address), logging::field("hints", hints));
    }
    return std::move(*config);
}

// The spawned engine's handle and surface, or why it did not start (logged).
template <class Spawned>
bool spawned_ok(const runtime::Result<Spawned, session_core::error::SessionError>& spawned,
                const std::string& address) {
    if (spawned) return true;
    logging::error(kTarget, fmt::format("the session could not start: {}", spawned.error().text()),
                   logging::field("endpoint", address));
    return false;
}

// True when the resolver gives `endpoint`'s host an address that
// is one of the `announced` ones (the scope of an IPv6 address aside).
// Blocking: on the runtime's blocking pool.
bool resolves_to_any(session_core::transport::Resolver& resolver, const std::string& endpoint,
                     const std::vector<std::string>& announced) {
    namespace ip = boost::asio::ip;
    auto resolved = resolver.resolve(endpoint);
    // A name that does not resolve counts as no match, so connect_discovered then opens the host
    // unsaved instead of failing.
    if (!resolved) return false;
    auto same = [](const ip::address& a, const ip::address& b) {
        if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
        if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
        return false;
    };
    for (const std::string& text : announced) {
        boost::system::error_code ec;
        const ip::address address = ip::make_address(text, ec);
        // Announced text that is not an IP address is skipped and the others are still tried. An
        // empty list, or one with nothing readable, ends in false.
        if (ec) continue;
        for (const auto& found : *resolved) {
            if (same(found.address(), address)) return true;
        }
    }
    return false;
}

// Adapts the app's UI thread poster to the interface the clipboard link expects; the link gets the
// poster's own answer back for each job.
class UiRunner final : public clipboard::session::MainThread {
  public:
    bool run(clipboard::session::Job job) override { return UiMainThread().run(std::move(job)); }
};

}  // namespace

// A null resolver means the system's. The same object serves the check of discovered hosts and the
// engines started here, so both look names up the same way. Without a GPU the allocator stays null
// and the engine configs are left as they were built.
Sessions::Sessions(App& app, VncSpawner spawn_vnc, RdpSpawner spawn_rdp,
                   std::shared_ptr<session_core::transport::Resolver> resolver)
    : app_(app),
      spawn_vnc_(std::move(spawn_vnc)),
      spawn_rdp_(std::move(spawn_rdp)),
      resolver_(resolver ? std::move(resolver)
                         : std::make_shared<session_core::transport::SystemResolver>()),
      profile_jobs_(ProfileJobs::create(app.runtime())),
      allocator_(app.gpu() ? app.gpu()->pixel_allocator() : nullptr) {}

Sessions::~Sessions() = default;

// Until this has run there is no queue, and start_rdp then adds no compositor to the config at
// all, neither the GPU one nor the CPU one.
void Sessions::attach_window(QQuickWindow& window) {
    gfx_queue_ = std::make_unique<gfx::GfxQueue>(window);
}

// Picks one of three routes. A saved target, or an address that matches a saved host, loads the
// profile; a match that was announced on the network must first pass the address check; everything
// else opens ad hoc. `replace` is the id of the tab asking to reconnect, and each route clears
// that tab's request when it cannot open a session.
void Sessions::connect_target(const hosts::Target& target, std::optional<std::uint64_t> replace) {
    if (const auto* saved = std::get_if<hosts::ProfileTarget>(&target)) {
        connect_profile(saved->id, replace);
        return;
    }
    const auto& endpoint = std::get<hosts::EndpointTarget>(target);
    const auto [host, port] = hosts::split_endpoint(endpoint.endpoint);
    const connection_store::ConnectionProfile* saved =
        app_.sidebar().host_list().bookmark_for_host(host, port);
    // The protocol must match as well: an RDP endpoint at the address of a saved VNC host opens ad
    // hoc and gets none of that host's settings or password.
    if (saved != nullptr && saved->protocol == endpoint.protocol) {
        if (endpoint.announced) {
            connect_discovered(endpoint, *saved, replace);
        } else {
            connect_profile(saved->id.text(), replace);
        }
        return;
    }
    connect_ad_hoc(endpoint.endpoint, endpoint.name, endpoint.protocol, replace);
}

// Resolving a name can block, so the check runs on the blocking pool and its answer is posted
// back, where the session is opened either as the saved host or unsaved. The caller has made sure
// that `announced` is set, as the job dereferences it.
void Sessions::connect_discovered(const hosts::EndpointTarget& endpoint,
                                  const connection_store::ConnectionProfile& saved,
                                  std::optional<std::uint64_t> replace) {
    if (app_.runtime() == nullptr) {
        logging::error(kTarget, "the session could not start: async runtime unavailable",
                       logging::field("endpoint", endpoint.endpoint));
        clear_reconnect_request(replace);
        return;
    }
    // Any host on the link can announce a saved host's name: the row is that
    // saved host, and gets its stored password, only when the saved host's
    // own name leads to an address the row announced.
    auto job = [resolver = resolver_, endpoint, id = saved.id,
                address = hosts::endpoint_of(saved.host, saved.port), replace] {
        const bool same = resolves_to_any(*resolver, address, *endpoint.announced);
        post([endpoint, id, same, replace](App& app) {
            if (same) {
                app.sessions().connect_profile(id.text(), replace);
                return;
            }
            logging::info(kTarget,
                          "the discovered host does not live where the saved host of its name "
                          "does; it opens unsaved",
                          logging::field("endpoint", endpoint.endpoint),
                          logging::field("profile", id.text()));
            // The saved host's id goes along as not_saved_as, so the credential keeper of the
            // unsaved session is told which profile this host was found not to be.
            app.sessions().connect_ad_hoc(endpoint.endpoint, endpoint.name, endpoint.protocol,
                                          replace, id);
        });
    };
    // A refused job never runs, so nothing would be posted to clear the waiting tab's request; it
    // has to be done here.
    if (!app_.runtime()->post_blocking(std::move(job))) {
        logging::error(kTarget, "the session could not start: the runtime takes no more work",
                       logging::field("endpoint", endpoint.endpoint));
        clear_reconnect_request(replace);
    }
}

// Works in three steps: the id is parsed here, the profile and its password are read on the
// blocking pool, and the result is posted back to open_profile_result. A failure at any of these
// steps is logged and clears the reconnect request.
void Sessions::connect_profile(const std::string& id, std::optional<std::uint64_t> replace) {
    struct Loaded {
        connection_store::ConnectionProfile profile;
        std::optional<runtime::SecretBuffer> password;
    };
    auto fail = [this, replace](const std::string& text) {
        logging::error(kTarget, fmt::format("the saved host could not be opened: {}", text));
        clear_reconnect_request(replace);
    };
    const auto parsed = connection_store::ProfileId::parse(id);
    if (!parsed) {
        fail(fmt::format("{} is not a saved host's id", id));
        return;
    }
    if (app_.runtime() == nullptr || !app_.stores()) {
        fail("the stores are not open");
        return;
    }
    // The job holds copies and no `this`; once it is back through post it reaches Sessions by way
    // of the App it is handed.
    auto job = [stores = app_.stores(), profile_id = *parsed, replace] {
        auto load = [&]() -> runtime::Result<Loaded, std::string> {
            auto profile = stores->bookmarks().load(profile_id);
            if (!profile) return runtime::Err{profile.error().to_string()};
            if (auto valid = profile->validate(); !valid) {
                return runtime::Err{valid.error().to_string()};
            }
            Loaded loaded{std::move(*profile), std::nullopt};
            // A profile without a credential reference opens with no password. One whose reference
            // cannot be looked up does not open at all, so a failing credential store shows up as
            // an error in the log and not as an unexpected password question.
            if (loaded.profile.credential_ref) {
                auto secret = stores->credentials()->retrieve(*loaded.profile.credential_ref);
                if (!secret) return runtime::Err{secret.error().to_string()};
                loaded.password = std::move(*secret);
            }
            return loaded;
        };
        // Held by a shared pointer, so copying the posted callable copies the pointer and not the
        // password. It also lets the callable move the profile and the password out, though its
        // captures are const.
        auto result = std::make_shared<runtime::Result<Loaded, std::string>>(load());
        post([result, replace](App& app) {
            if (!*result) {
                logging::error(kTarget, fmt::format("the saved host could not be opened: {}",
                                                    result->error()));
                app.sessions().clear_reconnect_request(replace);
                return;
            }
            Loaded& loaded = result->value();
            app.sessions().open_profile_result(replace, std::move(loaded.profile),
                                               std::move(loaded.password));
        });
    };
    if (!app_.runtime()->post_blocking(std::move(job))) fail("the runtime takes no more work");
}

// Second half of connect_profile, run once the profile has been read. The keepers and the observer
// are filled in before open_session, because that call hands them to the tab and the watchers and
// nothing adds them later.
void Sessions::open_profile_result(std::optional<std::uint64_t> replace,
                                   connection_store::ConnectionProfile profile,
                                   std::optional<runtime::SecretBuffer> password) {
    session::ConnectParameters parameters =
        session::profile_parameters(profile, std::move(password));
    if (parameters.fingerprint_unreadable) {
        // Unreadable is not unknown: the host's certificate must be confirmed
        // again rather than trusted and written over.
        logging::warn(kTarget, "the saved host's certificate fingerprint is unreadable",
                      logging::field("profile", profile.id.text()));
    }
    // Only the RDP watcher takes these two keepers; spawn_vnc_watcher has no place for them.
    if (profile.protocol == session::Protocol::Rdp) {
        parameters.certificate_keeper = certificate_keeper(profile.id);
        parameters.standard_security_keeper = standard_security_keeper(profile.id);
    }
    parameters.credential_keeper = credential_keeper(profile.id);
    parameters.outcome_observer =
        outcome_observer(profile.id, profile.name, profile.host, profile.port, profile.protocol);
    // The host list takes the profile as just read from the store, and does so even if the session
    // then fails to open. It comes before open_session, which reads the list for address hints.
    app_.sidebar().host_list().upsert_profile(profile);
    if (!open_session(std::move(parameters), replace)) clear_reconnect_request(replace);
}

void Sessions::connect_ad_hoc(const std::string& endpoint, const std::optional<std::string>& name,
                              session::Protocol protocol, std::optional<std::uint64_t> replace,
                              std::optional<connection_store::ProfileId> not_saved_as) {
    const auto [host, port] = hosts::split_endpoint(endpoint);
    // A name of nothing but blanks counts as no name for the title. It still counts as a name for
    // the test below, so such a host is not treated as typed.
    const std::string title = name && !hosts::trimmed(*name).empty() ? *name : endpoint;
    session::ConnectParameters parameters = session::endpoint_parameters(endpoint, title, protocol);
    // The developer overrides serve typed addresses only: a host that
    // announces itself on the network or comes back from the recent list
    // never gets them.
    if (!name) {
        parameters.typed_address = true;
        // with_environment changes the parameters in place, so it has to run before open_session
        // builds the engine's config from them. An override it rejects stops the session instead
        // of being ignored.
        if (auto overridden = session::with_environment(parameters, app_.environment());
            !overridden) {
            logging::error(kTarget,
                           fmt::format("the session cannot start: {}", overridden.error()));
            clear_reconnect_request(replace);
            return;
        }
    }
    parameters.credential_keeper =
        ad_hoc_credential_keeper(host, title, port, protocol, std::move(not_saved_as));
    // With no profile id the observer has only the title, host, port and protocol to tell this
    // session by.
    parameters.outcome_observer = outcome_observer(std::nullopt, title, host, port, protocol);
    if (!open_session(std::move(parameters), replace)) clear_reconnect_request(replace);
}

void Sessions::clear_reconnect_request(std::optional<std::uint64_t> tab) {
    if (!tab) return;
    // The tab is looked up by id each time, because it may have been closed or moved while a job
    // ran. With no id, or an id that is gone, nothing happens.
    const auto index = app_.tabs().index_of(*tab);
    if (!index) return;
    app_.tabs().tab_at(*index)->reconnect_requested = false;
    app_.tabs().update_row(*index);
}

std::optional<Sessions::Started> Sessions::start_vnc(session::ConnectParameters& parameters,
                                                     const std::string& address) {
    auto hints = app_.sidebar().host_list().address_hints(address);
    // Counted before the list is moved into vnc_config, since the moved-from list no longer tells
    // how many hints there were.
    const std::size_t hint_count = hints.size();
    auto config =
        usable(session::vnc_config(parameters, address, std::move(hints)), address, hint_count);
    if (!config) return std::nullopt;
    if (allocator_) config->pixel_allocator = allocator_;
    const auto switches = session::developer_switches(app_.environment());
    // The settings' switch, or the developer's; it matters only once High
    // Performance runs.
    config->h264 = app_.sidebar().settings().force_h264 || switches.media_h264;
    config->media_switches = switches.media;
    // High Performance decodes into the tab's frame store.
    std::shared_ptr<media_linux::MediaFrameStore> media;
    // Without High Performance `media` stays null, and open_session then attaches no store and
    // sets no wake. With it, the decoders given to the engine and the tab share this one store.
    if (parameters.high_performance) {
        media = media_linux::MediaFrameStore::create();
        *config = std::move(*config).with_media_decoder_factory(
            std::make_shared<platform::linux_media::Decoders>(media, switches.media.stats_log));
        // The host's sound comes with the stream unless RFB_NO_AUDIO is set.
        config->audio = !switches.no_audio;
    }
    vnc_engine::session::SessionEnvironment environment;
    environment.transport.resolver = resolver_;
    // A spawner passed to the constructor replaces the engine's own and gets the config alone; the
    // environment with the resolver is used only when the engine is spawned on the runtime.
    auto spawned = spawn_vnc_ ? spawn_vnc_(std::move(*config))
                              : vnc_engine::session::spawn_session_on(
                                    std::move(*config), *app_.runtime(), std::move(environment));
    if (!spawned_ok(spawned, address)) return std::nullopt;
    return Started{Session(std::move(spawned->handle)), std::move(spawned->surface),
                   std::move(media), nullptr};
}

std::optional<Sessions::Started> Sessions::start_rdp(session::ConnectParameters& parameters,
                                                     const std::string& address) {
    auto hints = app_.sidebar().host_list().address_hints(address);
    const std::size_t hint_count = hints.size();
    auto config =
        usable(session::rdp_config(parameters, address, std::move(hints)), address, hint_count);
    if (!config) return std::nullopt;
    if (allocator_) config = std::move(*config).with_pixel_allocator(allocator_);
    const auto switches = session::developer_switches(app_.environment());
    // A host whose sound is off, or RFB_NO_AUDIO, gets no audio channel.
    const bool local_sound =
        parameters.sound == static_cast<std::uint8_t>(connection_store::RdpSound::Local);
    // Both conditions must hold. If either fails, the config is left without an audio object.
    if (local_sound && !switches.no_audio) {
        config =
            std::move(*config).with_audio(std::make_shared<RdpAudio>(switches.media.stats_log));
    }
    // The Graphics Pipeline draws on the GPU when the window draws with a
    // QRhi; otherwise on the CPU, into the session's framebuffer.
    std::shared_ptr<gfx::GfxOutput> gfx;
    std::shared_ptr<rdp_engine::compositor::SoftwareOutput> software_output;
    // Four outcomes: the switch turns the pipeline off; an available queue gives the GPU
    // compositor; a queue that is not available gives the CPU one; and with no queue the config
    // stays without a compositor. At most one of `gfx` and `software_output` is set, and the code
    // after the spawn relies on that to tell the cases apart.
    if (switches.no_gfx) {
        logging::info(kTarget, "RFB_NO_GFX: the Graphics Pipeline is not offered");
    } else if (gfx_queue_ && gfx_queue_->available()) {
        auto options = gfx_queue_->options();
        options.avc = !switches.no_avc;
        // The two halves part here: the compositor moves into the engine's config, while the
        // output goes back in Started for the tab to draw from.
        auto [compositor, output] = gfx::GfxCompositor::create(options);
        config = std::move(*config).with_compositor(std::move(compositor));
        gfx = std::move(output);
    } else if (gfx_queue_) {
        // Created empty, because the config needs it before the spawn but the framebuffer and
        // mailbox exist only in the surface that the spawn returns.
        software_output = std::make_shared<rdp_engine::compositor::SoftwareOutput>();
        config = std::move(*config).with_compositor(
            std::make_unique<gfx::CpuCompositor>(software_output, !switches.no_avc));
    }
    rdp_engine::session::SessionEnvironment environment;
    environment.transport.resolver = resolver_;
    auto spawned = spawn_rdp_ ? spawn_rdp_(std::move(*config))
                              : rdp_engine::session::spawn_session_on(
                                    std::move(*config), *app_.runtime(), std::move(environment));
    if (!spawned_ok(spawned, address)) return std::nullopt;
    // The host's first frame is composed after the connection is made, well
    // after this: it reaches the framebuffer (and a resize its full size).
    if (software_output)
        software_output->attach(spawned->surface.framebuffer, spawned->surface.mailbox);
    return Started{Session(std::move(spawned->handle)), std::move(spawned->surface), nullptr,
                   std::move(gfx)};
}

// Refuses a duplicate, starts the engine, builds the tab around its handle and surface, and then
// links the clipboard and the watchers. False means that no tab was added, and the callers answer
// it by clearing the reconnect request.
bool Sessions::open_session(session::ConnectParameters parameters,
                            std::optional<std::uint64_t> replace) {
    const std::string address = hosts::trimmed(parameters.address);

    // Addresses are compared as trimmed text, so two spellings of one host count as two hosts. The
    // tab named by `replace` is not exempt: it too must be in a state that allows a second tab. On
    // a refusal the existing tab is selected, so the user sees the attempt already under way.
    for (std::size_t i = 0; i < app_.tabs().tab_count(); ++i) {
        const Tab& other = *app_.tabs().tab_at(i);
        if (other.address != address) continue;
        if (session::allows_second_tab(other.session.state())) continue;
        logging::warn(kTarget, "already connecting; second attempt refused",
                      logging::field("endpoint", address));
        app_.tabs().select_tab(i);
        return false;
    }

    const bool rdp = parameters.protocol == session::Protocol::Rdp;
    // Must come before the engine is started, as its config is built from these parameters. A VNC
    // session without High Performance keeps the area it came with.
    if (rdp || parameters.high_performance) {
        const AreaInPixels area = app_.area().area_in_pixels();
        parameters.window_area = {area.known, area.width, area.height};
        parameters.window_scale = area.scale_percent;
    }
    if (app_.runtime() == nullptr) {
        logging::error(kTarget, "the session could not start: async runtime unavailable",
                       logging::field("endpoint", address));
        return false;
    }
    std::optional<Started> started =
        rdp ? start_rdp(parameters, address) : start_vnc(parameters, address);
    if (!started) return false;

    // Taken only after the engine has started, so a failed attempt uses up no id. The wakes, the
    // watchers and the log all name the tab by this id, not by its index, which can change.
    const std::uint64_t id = app_.tabs().take_tab_id();
    const std::string title =
        parameters.name && !hosts::trimmed(*parameters.name).empty() ? *parameters.name : address;
    logging::info(kTarget, "connecting", logging::field("id", id),
                  logging::field("endpoint", address), logging::field("name", title),
                  logging::field("profile", parameters.profile_id ? parameters.profile_id->text()
                                                                  : std::string()),
                  logging::field("view_only", parameters.view_only),
                  logging::field("high_performance", parameters.high_performance),
                  logging::field("saved_password", parameters.password.has_value()));

    // The handle for the watcher and the clipboard link; the tab keeps its own.
    const Session session = started->session;
    // This empties the handle and surface in `started`, so the copy in `session` has to be made
    // first and the code below reads the surface through the tab.
    auto tab = std::make_unique<Tab>(id, std::move(started->session), std::move(started->surface));
    // An output exists only if start_rdp found an available queue, so the queue can be
    // dereferenced here. The wake is set before the output joins the queue, so it is never in
    // there without one.
    if (started->gfx) {
        tab->gfx = std::move(started->gfx);
        // Straight to the queue, which asks the window for a frame.
        tab->gfx->set_wake(gfx_queue_->wake(id));
        gfx_queue_->add(tab->gfx);
    }
    tab->address = address;
    tab->title = title;
    tab->protocol = parameters.protocol;
    tab->profile_id = parameters.profile_id;
    if (parameters.account) tab->account = std::string(parameters.account->view());
    tab->credential_keeper = parameters.credential_keeper;
    tab->window_area = parameters.window_area;
    tab->view_only = parameters.view_only;
    tab->follow_window = session::follows_window(parameters);
    tab->typed_address = parameters.typed_address;
    // A picture needs both parts. Without them the tab has no view, and the media store below is
    // still kept but not attached to one.
    if (tab->surface.framebuffer && tab->surface.mailbox) {
        tab->view =
            std::make_unique<picture::Picture>(tab->surface.framebuffer, tab->surface.mailbox);
        // Once the Graphics Pipeline has output, the picture shows it instead
        // of the framebuffer.
        if (tab->gfx) tab->view->set_gfx(std::make_shared<gfx::GfxPictureOutput>(tab->gfx));
    }
    if (started->media) {
        tab->media = std::move(started->media);
        // While the store has a canvas the picture shows the decoded tiles.
        if (tab->view) tab->view->attach_media(tab->media);
        // The media wake only posts: the decoders call it on their threads.
        tab->media->set_wake(std::make_shared<const media_linux::MediaFrameStore::Wake>(
            [id] { (void)post([id](App& app) { app.tabs().media_woke(id); }); }));
    }

    // The cursor watcher's own receiver of the session's cursor channel.
    runtime::WatchReceiver<session_core::session::SharedCursor> cursor = tab->surface.cursor;

    // The tab pointer is empty after this, which is why the cursor receiver was copied out above.
    // Adding the tab before the watchers start means that what they deliver by id has a tab to
    // find.
    app_.tabs().add(std::move(tab), replace);
    app_.sidebar().refresh_hosts();

    // Clipboard exchange follows the host's switch for every engine.
    if (parameters.clipboard) {
        // A session holds exactly one engine, so when the VNC pointer is null the RDP one can be
        // dereferenced.
        auto joined = session.vnc() != nullptr
                          ? clipboard::session::sync_session(*session.vnc(), *app_.runtime(),
                                                             std::make_shared<UiRunner>())
                          : clipboard::session::sync_session(*session.rdp(), *app_.runtime(),
                                                             std::make_shared<UiRunner>());
        // The session goes on without clipboard exchange; a failed link is only logged.
        if (!joined) {
            logging::warn(kTarget, fmt::format("the clipboard will not sync for this session: {}",
                                               joined.error().to_string()));
        }
    }

    WatcherPorts ports;
    // The snapshot is moved into the posted callable and applied on the UI thread. The watcher
    // gets post's answer back and can tell whether the delivery was taken; `closed` below returns
    // nothing.
    ports.deliver = [](std::uint64_t tab_id, TabSnapshot snapshot, bool choice_wanted) {
        return post([tab_id, snapshot = std::move(snapshot), choice_wanted](App& app) {
            app.tabs().apply_snapshot(tab_id, snapshot, choice_wanted);
        });
    };
    ports.closed = [](std::uint64_t tab_id) {
        post([tab_id](App& app) { app.tabs().session_channels_closed(tab_id); });
    };
    // Cursor changes travel by a watcher of their own and go to the pointer code, apart from the
    // snapshots that go to the tabs.
    spawn_cursor_watcher(*app_.runtime(), id, std::move(cursor),
                         [](std::uint64_t tab_id, session_core::session::SharedCursor cursor) {
                             return post([tab_id, cursor = std::move(cursor)](App& app) {
                                 app.pointer().cursor_changed(tab_id, cursor);
                             });
                         });
    // The outcome observer goes to either watcher. The session choice is passed only for VNC and
    // the two security keepers only for RDP, matching what each caller filled in.
    if (const auto* vnc = session.vnc()) {
        spawn_vnc_watcher(*app_.runtime(), parameters.outcome_observer, *vnc, id,
                          parameters.session_choice, std::move(ports));
    } else {
        spawn_rdp_watcher(*app_.runtime(), parameters.outcome_observer, *session.rdp(), id,
                          parameters.certificate_keeper, parameters.standard_security_keeper,
                          std::move(ports));
    }
    return true;
}

}  // namespace vellicast::app
