#pragma once
// The media legs of a High Performance session as the actor holds them:
// the two UDP sockets toward the host with the pinhole task that primes
// them, the keys taken from the offer, and the handle of a running media
// task.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "apple_media/decoder.hpp"
#include "apple_media/error.hpp"
#include "apple_media/offer.hpp"
#include "apple_media/stats.hpp"
#include "runtime/cancel.hpp"
#include "runtime/secret.hpp"
#include "runtime/watch.hpp"
#include "session_core/error.hpp"
#include "vnc_engine/config.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::media {

using apple_media::decoder::CanvasGeometry;
using apple_media::stats::MediaStats;
using boost::asio::ip::udp;
using session_core::error::SessionError;
using vnc_engine::MediaSwitches;

inline constexpr const char* kMediaTarget = "vnc_engine::media";
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// The four key blobs (X, Y, Z, W) and the two SSRCs of an offer; wiped
// when dropped.
struct MediaKeys {
    std::array<runtime::SecretBuffer, 4> blobs;
    std::uint32_t video_ssrc = 0;
    std::uint32_t audio_ssrc = 0;
    static MediaKeys from_offer(const apple_media::offer::MediaOffer& offer);
};

// The sockets from the offer until the media task takes them over. Going
// away stops the pinhole.
struct MediaSockets {
    // The host's address with its RFB port P.
    udp::endpoint host;
    // Bound on P (the audio leg) and on P + 1 (the video leg).
    std::shared_ptr<udp::socket> audio;
    std::shared_ptr<udp::socket> video;
    runtime::CancelToken token;
    std::shared_ptr<std::atomic<std::uint64_t>> pinhole_sends =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> pinhole_stop = std::make_shared<std::atomic<bool>>(false);

    MediaSockets() = default;
    // A moved-from value no longer stops the pinhole.
    MediaSockets(MediaSockets&& other) noexcept;
    MediaSockets& operator=(MediaSockets&& other) noexcept;
    ~MediaSockets();

  private:
    bool live_ = true;
};

// The geometry the actor hands over after a host restart.
struct RestartSlot {
    std::mutex mutex;
    std::optional<CanvasGeometry> geometry;
    void put(const CanvasGeometry& g) {
        std::lock_guard lock(mutex);
        geometry = g;
    }
    std::optional<CanvasGeometry> take() {
        std::lock_guard lock(mutex);
        return std::exchange(geometry, std::nullopt);
    }
};

// What the actor keeps of a running media task.
struct MediaTaskHandle {
    runtime::CancelToken token;
    runtime::WatchReceiver<MediaStats> stats;
    // Set by the actor, swapped back by the task.
    std::shared_ptr<std::atomic<bool>> keyframe_request;
    // Set by the task, swapped back by the actor.
    std::shared_ptr<std::atomic<bool>> stall;
    std::shared_ptr<RestartSlot> restart;
};

// A non-blocking UDP socket of the address's family bound to the
// unspecified address on `port`, with a 4 MiB receive buffer when the
// system allows one. Failures are kind Connect.
runtime::Result<std::shared_ptr<udp::socket>, SessionError> bind_udp(
    const boost::asio::any_io_executor& executor, const udp::endpoint& host, std::uint16_t port);

// Sends one zero byte from each socket to its host port every 100 ms until
// the stop flag is set or the token is cancelled.
[[nodiscard]] boost::asio::awaitable<void> pinhole(
    std::shared_ptr<udp::socket> audio, std::shared_ptr<udp::socket> video,
    udp::endpoint audio_host, udp::endpoint video_host, runtime::CancelToken token,
    std::shared_ptr<std::atomic<std::uint64_t>> sends, std::shared_ptr<std::atomic<bool>> stop);

struct MediaTaskParams {
    MediaSockets sockets;
    CanvasGeometry geometry;
    MediaKeys keys;
    apple_media::MediaLimits limits;
    std::shared_ptr<apple_media::decoder::MediaDecoderFactory> factory;
    std::unique_ptr<apple_media::decoder::AudioDecoder> audio;
    bool h264 = false;
    MediaSwitches switches;
};

// Ports and tasks as media control asks for them. The session's one binds
// the two UDP sockets and spawns the pinhole and the media task on the
// session's strand; tests bring their own.
class MediaRuntime {
  public:
    virtual ~MediaRuntime() = default;
    // Binds P and P + 1 for the host at `host` (port P) and starts the
    // pinhole.
    virtual runtime::Result<MediaSockets, SessionError> bind(
        const boost::asio::ip::tcp::endpoint& host) = 0;
    virtual runtime::Result<MediaTaskHandle, SessionError> spawn(MediaTaskParams params) = 0;
};

// The session's MediaRuntime: sockets and tasks on `executor`, tokens
// children of the session's.
std::unique_ptr<MediaRuntime> session_media_runtime(runtime::Runtime& runtime,
                                                    boost::asio::any_io_executor executor,
                                                    runtime::CancelToken session);

// Starts the media task on `executor`; on failure the sockets' token is
// cancelled and everything is dropped before the error is returned.
runtime::Result<MediaTaskHandle, SessionError> spawn_media_task(
    MediaTaskParams params, runtime::Runtime& runtime,
    const boost::asio::any_io_executor& executor);

}  // namespace vnc_engine::media
