// The link over FreeRDP 2.11: one thread per attempt runs the connection
// sequence (freerdp_connect) over the socket the session connected, then the
// library's event loop, which also sends the outbox's records. The
// library's log and its settings are in library_log.cpp and
// library_settings.cpp, the channels the engine answers in their own files.

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winpr/synch.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "egfx/pipeline.hpp"
#include "graphics.hpp"
#include "link/bitmap_codecs.hpp"
#include "link/certificate.hpp"
#include "link/classic_updates.hpp"
#include "link/clipboard_channel.hpp"
#include "link/gfx_channel.hpp"
#include "link/library_log.hpp"
#include "link/library_settings.hpp"
#include "link/link.hpp"
#include "link/sound_device.hpp"
#include "logging/log.hpp"
#include "outbound/outbox.hpp"
#include "rdp_codecs/egfx/tile_pool.hpp"

namespace rdp_engine::link {

namespace {

constexpr const char* kTarget = "rdp_engine::link";
using session_core::session::SessionState;

// ---------------------------------------------------------------- channels

// Every channel the library loads is asked of this provider. The engine's
// own channels are answered here; the library's static ones pass through.
ClipboardHost* clipboard_host(void* context);

PVIRTUALCHANNELENTRY provide_channel(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
    // The clipboard channel is the engine's own; the library asks for the
    // extended entry first and takes it.
    if (name && !subsystem && std::strcmp(name, "cliprdr") == 0 &&
        (flags & FREERDP_ADDIN_CHANNEL_STATIC) && (flags & FREERDP_ADDIN_CHANNEL_ENTRYEX))
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(ClipboardChannel::entry(&clipboard_host));
    if (name && subsystem && std::strcmp(name, "rdpsnd") == 0 &&
        std::strcmp(subsystem, kSoundSubsystem) == 0)
        return reinterpret_cast<PVIRTUALCHANNELENTRY>(sound_device_entry());
    if ((flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) && name && std::strcmp(name, kGraphicsAddin) == 0) {
        return graphics_channel_entry();
    }
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

void register_channel_provider() {
    static std::once_flag once;
    std::call_once(once, [] { freerdp_register_addin_provider(provide_channel, 0); });
}

// ---------------------------------------------------------------- the link

class FreeRdpLink;

constexpr auto kFinishDrain = std::chrono::seconds(1);

// Signalled while a socket can take more bytes.
struct WritableEvent {
    HANDLE handle;
    explicit WritableEvent(int fd)
        : handle(fd >= 0 ? CreateFileDescriptorEventA(nullptr, FALSE, FALSE, fd, WINPR_FD_WRITE)
                         : nullptr) {}
    WritableEvent(const WritableEvent&) = delete;
    WritableEvent& operator=(const WritableEvent&) = delete;
    ~WritableEvent() {
        if (handle) CloseHandle(handle);
    }
};

// Whether `fd` can take more bytes, waiting at most `timeout_ms` (0: not at
// all). A failed or shut socket counts as writable: the write then says why.
bool socket_writable(int fd, int timeout_ms) {
    if (fd < 0) return true;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    return n != 0;
}

// The event that wakes the link's thread: set by the outbox on any thread.
struct WakeEvent {
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WakeEvent() = default;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    ~WakeEvent() {
        if (handle) CloseHandle(handle);
    }
    void set() {
        if (handle) SetEvent(handle);
    }
};

struct LinkContext {
    rdpContext context;
    FreeRdpLink* link;
};

FreeRdpLink* link_of(rdpContext* context) {
    return reinterpret_cast<LinkContext*>(context)->link;
}
FreeRdpLink* link_of(freerdp* instance) {
    return link_of(instance->context);
}

class FreeRdpLink final : public RdpLink, public GraphicsChannelHost, public ClipboardHost {
  public:
    explicit FreeRdpLink(std::shared_ptr<LinkEvents> events)
        : events_(std::move(events)), wake_(std::make_shared<WakeEvent>()) {}

    ~FreeRdpLink() override {
        cancel();
        if (worker_.joinable()) worker_.join();
        if (shutdown_fd_ >= 0) ::close(shutdown_fd_);
    }

    void start(int fd, ConnectorSettings settings, LinkHooks hooks) override {
        shutdown_fd_ = ::dup(fd);
        hooks_ = std::move(hooks);
        worker_ =
            std::thread([this, fd, s = std::move(settings)]() mutable { run(fd, std::move(s)); });
    }

    void attach(std::shared_ptr<outbound::Outbox> outbox) override {
        // The UI thread wakes the link through the outbox; the event outlives
        // the link should the outbox be the last to go.
        outbox->set_wake([wake = wake_] { wake->set(); });
        {
            std::lock_guard lock(mutex_);
            outbox_ = std::move(outbox);
        }
        wake_->set();
    }

    void answer_trust(bool accept) override {
        std::lock_guard lock(mutex_);
        trust_ = accept;
        cv_.notify_all();
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            cv_.notify_all();
        }
        shut_socket();
    }

    Traffic traffic() override { return socket_traffic(shutdown_fd_); }

    egfx::GraphicsPipeline* graphics_pipeline() override { return pipeline_.get(); }
    // On the dynamic channels' thread: the link's thread ends the phase.
    void graphics_failed(const egfx::PduError& error) override {
        {
            std::lock_guard lock(mutex_);
            if (!graphics_error_) graphics_error_ = error.text();
        }
        wake_->set();
    }
    void graphics_processed() override {
        if (graphics_wake_) graphics_wake_();
    }
    egfx::Tallies take_graphics_tallies() override {
        return pipeline_ ? pipeline_->take_tallies() : egfx::Tallies{};
    }
    graphics::ClassicOutput* classic() { return classic_.get(); }

  private:
    std::optional<std::string> take_graphics_error() {
        std::lock_guard lock(mutex_);
        return std::exchange(graphics_error_, std::nullopt);
    }

    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void shut_socket() {
        if (shutdown_fd_ >= 0) ::shutdown(shutdown_fd_, SHUT_RDWR);
        wake_->set();
    }

    void run(int fd, ConnectorSettings settings) {
        route_library_log();
        register_channel_provider();
        watch_negotiation_here(&negotiation_);
        freerdp* instance = freerdp_new();
        if (!instance) {
            ::close(fd);
            fail_and_stop("the protocol library could not start");
            return;
        }
        instance->ContextSize = sizeof(LinkContext);
        instance->PreConnect = &FreeRdpLink::pre_connect;
        instance->PostConnect = &FreeRdpLink::post_connect;
        instance->Authenticate = &FreeRdpLink::authenticate;
        instance->VerifyX509Certificate = &FreeRdpLink::verify_certificate;
        if (!freerdp_context_new(instance)) {
            freerdp_free(instance);
            ::close(fd);
            fail_and_stop("the protocol library could not start");
            return;
        }
        reinterpret_cast<LinkContext*>(instance->context)->link = this;
        if (hooks_.sound) sound_ = std::make_unique<SoundRegistration>(hooks_.sound);
        server_name_ = settings.server_name;
        classic_ = hooks_.classic;
        graphics_wake_ = hooks_.graphics_wake;
        graphics_ = settings.graphics_pipeline && hooks_.compositor;
        if (graphics_) {
            // One pipeline per connection: its history, surfaces and cache
            // start empty each time.
            // Its tiled codecs share a few threads of their own.
            pipeline_ = std::make_unique<egfx::GraphicsPipeline>(
                hooks_.compositor, hooks_.frames,
                egfx::decoding_codecs(
                    std::make_shared<egfx::TilePool>(egfx::TilePool::default_lanes())),
                settings.graphics_version_limit, graphics_planar_codec());
            if (settings.graphics_dump_folder) {
                pipeline_->attach_dump(gfx_dump::GfxDump::create(*settings.graphics_dump_folder));
            }
        }
        rdpSettings* s = instance->settings;
        if (!apply_connector_settings(s, settings, fd)) {
            logging::warn(kTarget, "a connector setting was not taken");
        }
        standard_asked_ = settings.requested_protocols == 0;
        negotiation_.placeholder = s->ServerHostname;
        settings.password.clear();

        if (cancelled()) {
            finish(instance, event::Failed{failure(instance)});
            return;
        }
        const BOOL connected = freerdp_connect(instance);
        if (!connected) {
            finish(instance, event::Failed{failure(instance)});
            return;
        }
        event::Connected done;
        done.width =
            static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth));
        done.height =
            static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight));
        done.selected_protocol = freerdp_settings_get_uint32(s, FreeRDP_SelectedProtocol);
        done.input_flags = input_flags(s);
        events_->push(done);

        LinkEvent ending = active_loop(instance);
        report_cookie(s);
        freerdp_disconnect(instance);
        finish(instance, std::move(ending));
    }

    static std::uint16_t input_flags(rdpSettings* s) {
        std::uint16_t flags = 0x0001;  // INPUT_FLAG_SCANCODES
        if (freerdp_settings_get_bool(s, FreeRDP_HasExtendedMouseEvent)) flags |= 0x0004;
        if (freerdp_settings_get_bool(s, FreeRDP_FastPathInput)) flags |= 0x0008;
        if (freerdp_settings_get_bool(s, FreeRDP_UnicodeInput)) flags |= 0x0010;
        if (freerdp_settings_get_bool(s, FreeRDP_HasHorizontalWheel)) flags |= 0x0100;
        return flags;
    }

    LinkEvent active_loop(freerdp* instance) {
        rdpContext* context = instance->context;
        LibrarySink sink(instance, *this);
        std::optional<outbound::OutboundWriter> writer;
        // Ends the phase this side chose to end: what is held is released
        // and what is queued goes out before the disconnect.
        auto finish = [&](LinkEvent ending) -> LinkEvent {
            if (writer) writer->finish(std::chrono::steady_clock::now() + kFinishDrain);
            return ending;
        };
        // Raised once the socket takes more after the writer found it full.
        WritableEvent writable(shutdown_fd_);
        bool blocked = false;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        while (!freerdp_shall_disconnect(instance)) {
            DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 2);
            if (count == 0) break;
            handles[count++] = wake_->handle;
            if (blocked && writable.handle) handles[count++] = writable.handle;
            const DWORD status = WaitForMultipleObjects(count, handles, FALSE, 250);
            if (status == WAIT_FAILED) break;
            if (cancelled()) return event::Disconnected{0, true, {}};
            ResetEvent(wake_->handle);
            if (!freerdp_check_event_handles(context)) break;
            // Updates outside a paint bracket end their batch here.
            if (classic_) classic_->end_batch();
            if (auto failed = take_graphics_error()) {
                return finish(event::ChannelFailed{session_core::error::SessionError{
                    session_core::error::SessionErrorKind::Decode, std::move(*failed)}});
            }
            if (!writer) {
                std::lock_guard lock(mutex_);
                if (outbox_) writer.emplace(outbox_, sink);
            }
            if (!writer) continue;
            auto pumped = writer->pump();
            if (!pumped) {
                if (cancelled()) return event::Disconnected{0, true, {}};
                if (sink.broken()) break;  // the connection itself failed: say why below
                return finish(event::WriterFailed{std::move(pumped).error()});
            }
            if (*pumped == outbound::OutboundWriter::Pumped::Closed)
                return finish(event::Disconnected{0, true, {}});
            blocked = *pumped == outbound::OutboundWriter::Pumped::Blocked;
        }
        if (cancelled()) return event::Disconnected{0, true, {}};
        const UINT32 info = freerdp_error_info(instance);
        if (info != 0) return disconnected(info);
        const UINT32 last = freerdp_get_last_error(context);
        const UINT32 cls = last >> 16;
        if (last == FREERDP_ERROR_SUCCESS || (cls == FREERDP_ERROR_CONNECT_CLASS &&
                                              (last & 0xFFFF) == ERRCONNECT_CONNECT_CANCELLED)) {
            if (sink.broken()) return event::Failed{sending_failed()};
            return event::Disconnected{0, false, {}};
        }
        if (cls == FREERDP_ERROR_ERRINFO_CLASS) return disconnected(last & 0xFFFF);
        return event::Failed{failure(instance)};
    }

    static LinkFailure sending_failed() {
        LinkFailure f;
        f.connect_error = 0x0D;  // the transport failed
        f.description = "sending to the host failed";
        return f;
    }

    // The auto-reconnect cookie the host handed out, if any.
    void report_cookie(rdpSettings* s) {
        const ARC_SC_PRIVATE_PACKET* arc = s->ServerAutoReconnectCookie;
        if (!arc || arc->cbLen != 28) return;
        ReconnectCookie cookie;
        cookie.logon_id = arc->logonId;
        std::memcpy(cookie.random.data(), arc->arcRandomBits, 16);
        if (cookie == ReconnectCookie{}) return;
        events_->push(event::Cookie{cookie});
    }

    static event::Disconnected disconnected(UINT32 info) {
        const char* text = freerdp_get_error_info_string(info);
        return event::Disconnected{info, false, text ? text : ""};
    }

    LinkFailure failure(freerdp* instance) {
        LinkFailure f;
        const UINT32 last = freerdp_get_last_error(instance->context);
        if ((last >> 16) == FREERDP_ERROR_CONNECT_CLASS) f.connect_error = last & 0xFFFF;
        f.error_info = freerdp_error_info(instance);
        if (last != FREERDP_ERROR_SUCCESS) {
            if (const char* text = freerdp_get_last_error_string(last)) f.description = text;
        } else if (f.error_info != 0) {
            if (const char* text = freerdp_get_error_info_string(f.error_info))
                f.description = text;
        }
        std::lock_guard lock(mutex_);
        if (!certificate_error_.empty()) {
            f.connect_error = 0x08;
            f.description = certificate_error_;
        }
        f.negotiation_failure = negotiation_.failure;
        f.during_sign_in = in_sign_in_;
        f.during_negotiation = !certificate_seen_ && !negotiation_.negotiated;
        f.plain_security =
            plain_security_ || (negotiation_.host_chose_standard && !standard_asked_);
        f.cancelled = cancelled_ && !plain_security_;
        return f;
    }

    void finish(freerdp* instance, LinkEvent last) {
        // The library freed the name we gave it at the start only if it was
        // still in place; the server name swapped in for the sign-in is its
        // own now.
        freerdp_context_free(instance);
        freerdp_free(instance);
        if (swapped_name_) free(swapped_name_);
        events_->push(std::move(last));
        events_->push(event::Stopped{});
    }

    void fail_and_stop(std::string text) {
        LinkFailure f;
        f.description = std::move(text);
        events_->push(event::Failed{f});
        events_->push(event::Stopped{});
    }

    // ------------------------------------------------------------ callbacks

    static BOOL pre_connect(freerdp* instance) {
        rdpContext* context = instance->context;
        FreeRdpLink* link = link_of(instance);
        rdpSettings* s = instance->settings;
        if (link->sound_) {
            // The sound channels, static and dynamic, play through our device.
            std::string sys = std::string("sys:") + kSoundSubsystem;
            std::string dev = link->sound_->device_argument();
            char* args[] = {const_cast<char*>("rdpsnd"), sys.data(), dev.data()};
            if (!freerdp_client_add_static_channel(s, 3, args) ||
                !freerdp_client_add_dynamic_channel(s, 3, args))
                return FALSE;
        }
        // The Graphics Pipeline is ours: the library is told of it only
        // after it has loaded its own channels, so that its plug-in for it
        // stays out and ours listens in its place.
        const bool graphics = link->graphics_;
        freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
        if (graphics) {
            char name[] = "vellicast-gfx";
            char* params[] = {name};
            if (!freerdp_client_add_dynamic_channel(s, 1, params)) return FALSE;
        }
        if (!freerdp_client_load_addins(context->channels, s)) return FALSE;
        freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, graphics ? TRUE : FALSE);
        PubSub_SubscribeChannelConnected(context->pubSub, &FreeRdpLink::on_channel_connected);
        PubSub_SubscribeChannelDisconnected(context->pubSub, &FreeRdpLink::on_channel_disconnected);
        return TRUE;
    }

    static BOOL post_connect(freerdp* instance) {
        rdpUpdate* update = instance->update;
        // Without these the first fast-path update fails inside the library.
        update->BeginPaint = [](rdpContext*) -> BOOL { return TRUE; };
        update->EndPaint = [](rdpContext*) -> BOOL { return TRUE; };
        update->SurfaceFrameMarker = [](rdpContext*, const SURFACE_FRAME_MARKER*) -> BOOL {
            return TRUE;
        };
        // Surface commands come although this client does not advertise
        // them (some hosts draw with nothing else): not drawn, but told.
        update->SurfaceBits = [](rdpContext* context, const SURFACE_BITS_COMMAND*) -> BOOL {
            if (auto* out = link_of(context)->classic()) out->surface_commands();
            return TRUE;
        };
        update->BitmapUpdate = [](rdpContext*, const BITMAP_UPDATE*) -> BOOL { return TRUE; };
        update->DesktopResize = [](rdpContext* context) -> BOOL {
            rdpSettings* s = context->settings;
            event::Resized resized;
            resized.width =
                static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth));
            resized.height =
                static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight));
            resized.input_flags = input_flags(s);
            FreeRdpLink* link = link_of(context);
            if (auto* out = link->classic()) out->prepare(resized.width, resized.height);
            link->events_->push(resized);
            return TRUE;
        };
        update->Palette = [](rdpContext*, const PALETTE_UPDATE*) -> BOOL { return TRUE; };
        update->PlaySound = [](rdpContext*, const PLAY_SOUND_UPDATE*) -> BOOL { return TRUE; };
        update->SetKeyboardIndicators = [](rdpContext*, UINT16) -> BOOL { return TRUE; };
        update->SetKeyboardImeStatus = [](rdpContext*, UINT16, UINT32, UINT32) -> BOOL {
            return TRUE;
        };
        // The library's own pointer handling needs a graphics layer this
        // client does not register: pointer updates are taken here.
        if (rdpPointerUpdate* pointer = update->pointer) {
            pointer->PointerPosition = [](rdpContext*, const POINTER_POSITION_UPDATE*) -> BOOL {
                return TRUE;
            };
            pointer->PointerSystem = [](rdpContext*, const POINTER_SYSTEM_UPDATE*) -> BOOL {
                return TRUE;
            };
            pointer->PointerColor = [](rdpContext*, const POINTER_COLOR_UPDATE*) -> BOOL {
                return TRUE;
            };
            pointer->PointerNew = [](rdpContext*, const POINTER_NEW_UPDATE*) -> BOOL {
                return TRUE;
            };
            pointer->PointerCached = [](rdpContext*, const POINTER_CACHED_UPDATE*) -> BOOL {
                return TRUE;
            };
            pointer->PointerLarge = [](rdpContext*, const POINTER_LARGE_UPDATE*) -> BOOL {
                return TRUE;
            };
        }
        install_classic_updates(update);
        FreeRdpLink* link = link_of(instance);
        {
            std::lock_guard lock(link->mutex_);
            link->in_sign_in_ = false;
            // The library refuses standard RDP security when it is not asked
            // for; should a host get there all the same, the session does not
            // start.
            if (freerdp_settings_get_uint32(instance->settings, FreeRDP_SelectedProtocol) == 0 &&
                !link->standard_asked_) {
                link->plain_security_ = true;
                return FALSE;
            }
        }
        // A host may draw as soon as the connection stands, before the
        // session has heard of it.
        if (auto* out = link->classic()) {
            rdpSettings* s = instance->settings;
            out->prepare(
                static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)),
                static_cast<std::uint16_t>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)));
        }
        return TRUE;
    }

    static BOOL authenticate(freerdp*, char**, char**, char**) {
        // Credentials come from the session before the attempt; none were
        // given, so the library reports that an account is missing.
        return FALSE;
    }

    static int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*,
                                  UINT16, DWORD) {
        FreeRdpLink* link = link_of(instance);
        auto fingerprint = certificate_fingerprint({data, length});
        if (!fingerprint) {
            std::lock_guard lock(link->mutex_);
            link->certificate_error_ = fingerprint.error();
            return 0;
        }
        {
            std::lock_guard lock(link->mutex_);
            link->certificate_seen_ = true;
        }
        rdpSettings* s = instance->settings;
        event::Certificate presented;
        presented.fingerprint = *fingerprint;
        presented.selected_protocol = freerdp_settings_get_uint32(s, FreeRDP_SelectedProtocol);
        link->events_->push(presented);

        std::unique_lock lock(link->mutex_);
        link->cv_.wait(lock, [link] { return link->trust_.has_value() || link->cancelled_; });
        if (link->cancelled_ || !*link->trust_) return 0;
        link->trust_.reset();
        // The sign-in follows at once; the library reports no step after it
        // until the connection stands.
        link->in_sign_in_ =
            (presented.selected_protocol & (kProtocolHybrid | kProtocolHybridEx)) != 0;
        // The sign-in names the server by the configured host, not by the
        // socket placeholder the connection was opened with. The library
        // keeps a pointer to the placeholder for its transport, so it stays
        // alive until the attempt ends.
        if (!link->swapped_name_) {
            link->swapped_name_ = s->ServerHostname;
            s->ServerHostname = _strdup(link->server_name_.c_str());
        }
        return 2;
    }

    static void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
        logging::debug(kTarget, "channel connected", logging::field("name", std::string(e->name)));
        FreeRdpLink* link = link_of(static_cast<rdpContext*>(context));
        if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
            auto* disp = static_cast<DispClientContext*>(e->pInterface);
            disp->custom = link;
            disp->DisplayControlCaps = &FreeRdpLink::on_display_caps;
            std::lock_guard lock(link->mutex_);
            link->disp_ = disp;
        }
    }

    static void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
        if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) != 0) return;
        FreeRdpLink* link = link_of(static_cast<rdpContext*>(context));
        std::lock_guard lock(link->mutex_);
        link->disp_ = nullptr;
        link->disp_ready_ = false;
    }

    // On the dynamic channels' thread.
    static UINT on_display_caps(DispClientContext* disp, UINT32, UINT32, UINT32) {
        auto* link = static_cast<FreeRdpLink*>(disp->custom);
        {
            std::lock_guard lock(link->mutex_);
            link->disp_ready_ = true;
        }
        link->events_->push(event::DisplayControl{});
        return CHANNEL_RC_OK;
    }

    // ------------------------------------------------------------ clipboard

    void clipboard_opened(ClipboardChannel* channel) override {
        std::lock_guard lock(mutex_);
        clipboard_ = channel;
    }
    void clipboard_closed(ClipboardChannel* channel) override {
        std::lock_guard lock(mutex_);
        if (clipboard_ == channel) clipboard_ = nullptr;
    }
    void clipboard_pdu(std::vector<std::uint8_t> pdu) override {
        events_->push(event::ClipboardPdu{std::move(pdu)});
    }
    // On the link's thread: a PDU the session queued. Without the channel
    // (gone meanwhile) it is dropped.
    void clipboard_write(std::span<const std::uint8_t> pdu) {
        ClipboardChannel* channel = nullptr;
        {
            std::lock_guard lock(mutex_);
            channel = clipboard_;
        }
        if (!channel || !channel->write(pdu))
            logging::debug(kTarget, "clipboard channel unavailable");
    }

    // ------------------------------------------------------------ sending

    // The outbox's records, each handed to the library on the link's thread.
    class LibrarySink final : public outbound::RecordSink {
      public:
        LibrarySink(freerdp* instance, FreeRdpLink& link) : instance_(instance), link_(link) {}
        bool broken() const { return broken_; }

        // The library never refuses a write: what the socket does not take
        // waits in its own buffer, unbounded, and is lost when the
        // connection closes. So records are handed over only while the
        // socket itself has room, and a full socket leaves them queued here.
        bool writable() override { return socket_writable(link_.shutdown_fd_, 0); }
        bool wait_writable(std::chrono::steady_clock::time_point deadline) override {
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return socket_writable(link_.shutdown_fd_, 0);
                if (socket_writable(link_.shutdown_fd_, static_cast<int>(left.count())))
                    return true;
            }
        }

        outbound::Status send(const outbound::Record& record) override {
            rdpInput* input = instance_->input;
            bool ok = true;
            if (const auto* k = std::get_if<outbound::record::Key>(&record)) {
                UINT16 flags = k->release ? KBD_FLAGS_RELEASE : 0;
                if (k->extended) flags |= KBD_FLAGS_EXTENDED;
                if (k->extended1) flags |= KBD_FLAGS_EXTENDED1;
                ok = freerdp_input_send_keyboard_event(input, flags, k->code);
            } else if (const auto* u = std::get_if<outbound::record::Unicode>(&record)) {
                ok = freerdp_input_send_unicode_keyboard_event(
                    input, u->release ? KBD_FLAGS_RELEASE : 0, u->unit);
            } else if (const auto* p = std::get_if<outbound::record::Pointer>(&record)) {
                ok = freerdp_input_send_mouse_event(input, p->flags, p->x, p->y);
            } else if (const auto* x = std::get_if<outbound::record::ExtendedPointer>(&record)) {
                ok = freerdp_input_send_extended_mouse_event(input, x->flags, x->x, x->y);
            } else if (const auto* r = std::get_if<outbound::record::Refresh>(&record)) {
                rdpUpdate* update = instance_->update;
                if (update->RefreshRect && r->width && r->height) {
                    RECTANGLE_16 area{0, 0, static_cast<UINT16>(r->width - 1),
                                      static_cast<UINT16>(r->height - 1)};
                    ok = update->RefreshRect(instance_->context, 1, &area);
                }
            } else if (const auto* m = std::get_if<outbound::record::MonitorLayout>(&record)) {
                ok = send_layout(*m);
            } else if (const auto* f = std::get_if<outbound::record::FrameAcknowledge>(&record)) {
                // Held acknowledgements that the active phase released.
                const auto message = egfx::encode_pdu(egfx::Pdu{
                    egfx::pdu::FrameAcknowledge{f->queue_depth, f->frame_id, f->frames_decoded}});
                if (!write_graphics_channel(instance_->context, message.data(), message.size()))
                    logging::debug(kTarget, "frame acknowledgement without a graphics channel");
            } else if (const auto* bulk = std::get_if<outbound::record::Bulk>(&record)) {
                link_.clipboard_write(bulk->bytes);
            }
            if (ok) return {};
            broken_ = true;
            return runtime::Err{session_core::error::SessionError{
                session_core::error::SessionErrorKind::Connect, "sending to the host failed"}};
        }

      private:
        bool send_layout(const outbound::record::MonitorLayout& m) {
            DispClientContext* disp = nullptr;
            {
                std::lock_guard lock(link_.mutex_);
                if (link_.disp_ready_) disp = link_.disp_;
            }
            if (!disp || !disp->SendMonitorLayout) return true;  // the channel went away meanwhile
            DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
            layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
            layout.Width = m.width;
            layout.Height = m.height;
            layout.Orientation = ORIENTATION_LANDSCAPE;
            layout.DesktopScaleFactor = m.scale >= 100 && m.scale <= 500 ? m.scale : 100;
            layout.DeviceScaleFactor = 100;
            // A refusal of the layout is the channel's matter, not the session's.
            if (disp->SendMonitorLayout(disp, 1, &layout) != CHANNEL_RC_OK)
                logging::warn(kTarget, "the monitor layout was not sent");
            return true;
        }

        freerdp* instance_;
        FreeRdpLink& link_;
        bool broken_ = false;
    };

    std::shared_ptr<LinkEvents> events_;
    std::thread worker_;
    int shutdown_fd_ = -1;
    std::shared_ptr<WakeEvent> wake_;
    LinkHooks hooks_;
    std::unique_ptr<SoundRegistration> sound_;
    std::string server_name_;
    bool graphics_ = false;
    std::unique_ptr<egfx::GraphicsPipeline> pipeline_;
    std::shared_ptr<graphics::ClassicOutput> classic_;
    std::function<void()> graphics_wake_;
    std::optional<std::string> graphics_error_;

    char* swapped_name_ = nullptr;
    // Only the link's thread touches these two.
    NegotiationWatch negotiation_;
    // This link asks for standard RDP security alone.
    bool standard_asked_ = false;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> trust_;
    bool cancelled_ = false;
    bool in_sign_in_ = false;
    bool plain_security_ = false;
    bool certificate_seen_ = false;
    std::string certificate_error_;
    std::shared_ptr<outbound::Outbox> outbox_;
    DispClientContext* disp_ = nullptr;
    ClipboardChannel* clipboard_ = nullptr;
    bool disp_ready_ = false;
};

ClipboardHost* clipboard_host(void* context) {
    return link_of(static_cast<rdpContext*>(context));
}

class LibraryLinks final : public LinkFactory {
  public:
    std::unique_ptr<RdpLink> create(std::shared_ptr<LinkEvents> events) override {
        return std::make_unique<FreeRdpLink>(std::move(events));
    }
};

}  // namespace

graphics::ClassicOutput* classic_output(rdpContext* context) {
    return context ? link_of(context)->classic() : nullptr;
}

egfx::Tallies RdpLink::take_graphics_tallies() {
    return {};
}

GraphicsChannelHost* graphics_channel_host(rdpContext* context) {
    return context ? link_of(context) : nullptr;
}

std::shared_ptr<LinkFactory> library_links() {
    static auto links = std::make_shared<LibraryLinks>();
    return links;
}

}  // namespace rdp_engine::link
