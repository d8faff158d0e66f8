// Binding the media ports, the pinhole task, and starting the media task.

#include "media/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>

#include "logging/log.hpp"
#include "media/task.hpp"
#include "runtime/select.hpp"
#include "session_core/transport.hpp"

namespace vnc_engine::media {

namespace asio = boost::asio;
using session_core::error::SessionErrorKind;

MediaKeys MediaKeys::from_offer(const apple_media::offer::MediaOffer& offer) {
    MediaKeys keys;
    // Each blob is cloned, so the offer keeps its own copies and the two can be dropped
    // independently.
    for (std::size_t i = 0; i < keys.blobs.size(); ++i) keys.blobs[i] = offer.keys[i].clone();
    keys.video_ssrc = offer.video_ssrc;
    keys.audio_ssrc = offer.audio_ssrc;
    return keys;
}

// The token and the pinhole's counters are shared with the source; what moves is the duty to
// cancel. Clearing live_ in the source keeps its destructor from stopping a pinhole that now
// belongs to the new value.
MediaSockets::MediaSockets(MediaSockets&& other) noexcept
    : host(other.host),
      audio(std::move(other.audio)),
      video(std::move(other.video)),
      token(other.token),
      pinhole_sends(other.pinhole_sends),
      pinhole_stop(other.pinhole_stop),
      live_(std::exchange(other.live_, false)) {}

MediaSockets& MediaSockets::operator=(MediaSockets&& other) noexcept {
    if (this != &other) {
        // The sockets held so far are about to be replaced, so their pinhole is stopped first,
        // while token still names it. The self-assignment check above keeps a value from
        // cancelling itself.
        if (live_) token.cancel();
        host = other.host;
        audio = std::move(other.audio);
        video = std::move(other.video);
        token = other.token;
        pinhole_sends = other.pinhole_sends;
        pinhole_stop = other.pinhole_stop;
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

MediaSockets::~MediaSockets() {
    // The pinhole stops before the sockets it sends on go away.
    if (live_) token.cancel();
}

// Only the address family is taken from host; the local port is the separate argument. The first
// step that fails ends the call, and the socket closes as its last pointer goes.
runtime::Result<std::shared_ptr<udp::socket>, SessionError> bind_udp(
    const asio::any_io_executor& executor, const udp::endpoint& host, std::uint16_t port) {
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    const udp protocol = host.address().is_v6() ? udp::v6() : udp::v4();
    socket->open(protocol, ec);
    if (ec) return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    boost::system::error_code ignored;
    // A system that refuses this size still gives a working socket, so the result is dropped
    // instead of failing the bind.
    socket->set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
    // The media task depends on this mode: its receive loop ends on would_block, and a blocking
    // socket would hold up the whole strand once the queue was empty.
    socket->non_blocking(true, ec);
    if (ec) return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    const auto any = host.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any());
    socket->bind(udp::endpoint(any, port), ec);
    if (ec) return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    return socket;
}

// The arguments are taken by value because the coroutine runs detached: the shared pointers keep
// the sockets and counters alive until it returns, whatever the caller drops.
asio::awaitable<void> pinhole(std::shared_ptr<udp::socket> audio,
                              std::shared_ptr<udp::socket> video, udp::endpoint audio_host,
                              udp::endpoint video_host, runtime::CancelToken token,
                              std::shared_ptr<std::atomic<std::uint64_t>> sends,
                              std::shared_ptr<std::atomic<bool>> stop) {
    constexpr auto kInterval = std::chrono::milliseconds(100);
    const std::uint8_t zero[1] = {0};
    bool warned = false;
    // The first deadline is already due, so the first bytes leave at once. Later ones follow a
    // fixed 100 ms grid, and a late wake-up is caught up by sends close together.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t which =
            co_await runtime::select(runtime::when_cancelled(token), runtime::when_deadline(next));
        if (which == 0) co_return;
        // The flag is looked at only when a deadline fires, so it takes effect at the next send
        // time, while the token ends the wait at once.
        if (stop->load()) co_return;
        next += kInterval;
        const std::pair<udp::socket*, const udp::endpoint*> legs[] = {{audio.get(), &audio_host},
                                                                      {video.get(), &video_host}};
        for (const auto& [socket, to] : legs) {
            boost::system::error_code ec;
            socket->send_to(asio::buffer(zero), *to, 0, ec);
            if (!ec) {
                // Counts single sends, so a round in which both legs succeed adds 2.
                sends->fetch_add(1);
            } else if (!warned) {
                // One warning serves both legs for the whole run; otherwise a lasting failure
                // would log up to twenty lines a second. Sending goes on, and later successes are
                // still counted.
                warned = true;
                logging::warn(kMediaTarget, "the media ports cannot be primed toward the host",
                              logging::raw_field("server", to->address().to_string() + ":" +
                                                               std::to_string(to->port())),
                              logging::field("error", ec.message()));
            }
        }
    }
}

runtime::Result<MediaTaskHandle, SessionError> spawn_media_task(
    MediaTaskParams params, runtime::Runtime& runtime, const asio::any_io_executor& executor) {
    (void)runtime;
    // Copied before params is moved away, since both fail and the handle need it afterwards.
    runtime::CancelToken token = params.sockets.token;
    auto fail = [&](SessionError error) {
        token.cancel();
        return runtime::Result<MediaTaskHandle, SessionError>(runtime::Err{std::move(error)});
    };
    // A key blob of the wrong size is turned away before a decoder is created for it.
    for (const auto& blob : params.keys.blobs) {
        if (blob.size() != apple_media::offer::kKeyBlob)
            return fail(SessionError::protocol(
                "media: " + apple_media::MediaError::malformed("srtp key blob").text()));
    }
    if (!params.factory) return fail(SessionError::media("no video decoder factory"));
    auto decoder = params.factory->create_video(params.geometry, params.h264);
    if (!decoder) return fail(SessionError::media(decoder.error()));

    MediaStats initial;
    auto [stats_tx, stats_rx] = runtime::watch(initial);
    // The handle shares its flags and restart slot with the task: create copies the same pointers
    // into the core, so what the actor sets here is seen there.
    MediaTaskHandle handle{token, stats_rx, std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<RestartSlot>()};
    // stats_tx moves into the core, so the stats channel closes when the task is destroyed. The
    // handle passes by reference and is returned to the caller only if creation succeeds.
    auto created =
        MediaTask::create(std::move(params), std::move(*decoder), std::move(stats_tx), handle);
    if (!created) return fail(SessionError::protocol("media: " + created.error().text()));
    std::shared_ptr<MediaTask> task = std::move(*created);
    // The closure owns the task, and co_spawn keeps the closure for as long as the coroutine runs.
    // When run returns, the last owner goes, and sockets, core and stats sender go with it.
    auto body = [task]() -> asio::awaitable<void> {
        auto run = task->run();
        co_await std::move(run);
    };
    asio::co_spawn(executor, std::move(body), asio::detached);
    return handle;
}

namespace {

class SessionMediaRuntime final : public MediaRuntime {
  public:
    SessionMediaRuntime(runtime::Runtime& runtime, asio::any_io_executor executor,
                        runtime::CancelToken session)
        : runtime_(runtime), executor_(std::move(executor)), session_(std::move(session)) {}

    runtime::Result<MediaSockets, SessionError> bind(const asio::ip::tcp::endpoint& host) override {
        const std::uint16_t port = host.port();
        const udp::endpoint audio_host(host.address(), port);
        // Port 5900 gives 5901 for video; 65535 is kept, since the sum would wrap to 0.
        const std::uint16_t video_port =
            port == 65535 ? port : static_cast<std::uint16_t>(port + 1);
        const udp::endpoint video_host(host.address(), video_port);
        // Both ports are bound before a MediaSockets exists, so a failure on the second only
        // closes the first socket; there is no pinhole yet to stop.
        VC_TRY_ASSIGN(auto audio, bind_udp(executor_, audio_host, port));
        VC_TRY_ASSIGN(auto video, bind_udp(executor_, audio_host, video_port));
        MediaSockets sockets;
        sockets.host = audio_host;
        sockets.audio = audio;
        sockets.video = video;
        // A child token lets the media legs stop on their own, while cancelling the session stops
        // them too.
        sockets.token = session_.child();
        // The primer gets the same counter and stop flag that the returned sockets carry on to the
        // media task, so the core can watch the sends and end them.
        auto primer = pinhole(audio, video, audio_host, video_host, sockets.token,
                              sockets.pinhole_sends, sockets.pinhole_stop);
        asio::co_spawn(executor_, std::move(primer), asio::detached);
        return sockets;
    }

    runtime::Result<MediaTaskHandle, SessionError> spawn(MediaTaskParams params) override {
        return spawn_media_task(std::move(params), runtime_, executor_);
    }

  private:
    // Held by reference, so the runtime must outlive this object.
    runtime::Runtime& runtime_;
    asio::any_io_executor executor_;
    runtime::CancelToken session_;
};

}  // namespace

std::unique_ptr<MediaRuntime> session_media_runtime(runtime::Runtime& runtime,
                                                    asio::any_io_executor executor,
                                                    runtime::CancelToken session) {
    return std::make_unique<SessionMediaRuntime>(runtime, std::move(executor), std::move(session));
}

}  // namespace vnc_engine::media
