// The media task's loop over its sockets and ticks.

#include "media/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "logging/log.hpp"
#include "runtime/select.hpp"

namespace vnc_engine::media {

namespace asio = boost::asio;

namespace {

// Size of the receive buffer of each leg, and so the largest datagram that run can take in whole.
constexpr std::size_t kDatagram = 9216;
constexpr auto kFastTick = std::chrono::milliseconds(20);
constexpr auto kSlowTick = std::chrono::milliseconds(500);
// Datagrams taken from one socket before the other branches are looked at.
constexpr int kBurst = 64;

// A select branch that is ready once the UDP socket has a datagram.
class Readable final : public runtime::detail::SelectSource {
  public:
    explicit Readable(udp::socket& socket) : socket_(&socket) {}
    bool poll() override {
        // A wait that has completed counts as ready without asking the socket again. The acquire
        // pairs with the release store in the wait handler.
        if (wait_ && wait_->ready.load(std::memory_order_acquire)) return true;
        boost::system::error_code ec;
        // An error from available counts as ready too, so that run goes on to receive_from and
        // meets the error there instead of waiting on.
        return socket_->available(ec) > 0 || ec;
    }
    void subscribe(const runtime::detail::WaiterPtr& waiter) override {
        if (wait_ && wait_->ready.load(std::memory_order_acquire)) return;
        // Each subscription gets its own Wait, shared with the handler. The handler may complete
        // after select has dropped this Readable, and the signal has to live as long as the
        // operation bound to its slot.
        auto wait = std::make_shared<Wait>();
        wait_ = wait;
        socket_->async_wait(
            udp::socket::wait_read,
            asio::bind_cancellation_slot(wait->signal.slot(),
                                         [wait, waiter](const boost::system::error_code& ec) {
                                             // A cancelled wait belongs to a select that no longer
                                             // wants it, so nothing is woken. Other errors go on
                                             // and wake the waiter just as a datagram does.
                                             if (ec == asio::error::operation_aborted) return;
                                             wait->ready.store(true, std::memory_order_release);
                                             runtime::detail::wake(waiter);
                                         }));
    }
    void unsubscribe(const runtime::detail::WaiterPtr&) noexcept override {
        // Only a pending wait is cancelled. run builds new Readables on each pass, so without this
        // a quiet leg would gather one more pending wait whenever another branch won. The signal
        // ends this wait alone, not other operations on the socket.
        if (wait_ && !wait_->ready.load(std::memory_order_acquire))
            wait_->signal.emit(asio::cancellation_type::terminal);
    }

  private:
    struct Wait {
        std::atomic<bool> ready{false};
        asio::cancellation_signal signal;
    };
    udp::socket* socket_;
    std::shared_ptr<Wait> wait_;
};

std::string format(const udp::endpoint& e) {
    return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                               : e.address().to_string() + ":" + std::to_string(e.port());
}

class SocketOutput final : public Output {
  public:
    // Keeps a reference, so the sockets must already sit at their final place and outlive this
    // object. A host port of 5900 gives 5900 for audio and 5901 for video; 65535 stays as it is,
    // since adding one would wrap to 0.
    SocketOutput(MediaSockets& sockets) : sockets_(sockets) {
        audio_host_ = sockets.host;
        video_host_ = udp::endpoint(sockets.host.address(),
                                    sockets.host.port() == 65535
                                        ? 65535
                                        : static_cast<std::uint16_t>(sockets.host.port() + 1));
    }
    // The sockets are non-blocking, so a full send buffer comes back as false with its text in
    // error rather than holding up the loop. On success error is left untouched.
    bool send(Leg leg, std::span<const std::uint8_t> datagram, std::string& error) override {
        boost::system::error_code ec;
        auto& socket = leg == Leg::Audio ? *sockets_.audio : *sockets_.video;
        socket.send_to(asio::buffer(datagram.data(), datagram.size()),
                       leg == Leg::Audio ? audio_host_ : video_host_, 0, ec);
        if (ec) error = ec.message();
        return !ec;
    }
    std::string server(Leg leg) const override {
        return format(leg == Leg::Audio ? audio_host_ : video_host_);
    }
    const udp::endpoint& host(Leg leg) const {
        return leg == Leg::Audio ? audio_host_ : video_host_;
    }

  private:
    MediaSockets& sockets_;
    udp::endpoint audio_host_, video_host_;
};

}  // namespace

// Members go away in reverse order: first the core, which refers to the output, then the output,
// which refers to the sockets. Destroying the sockets cancels their token, which ends the pinhole
// as well.
struct MediaTask::State {
    MediaSockets sockets;
    runtime::CancelToken token;
    std::unique_ptr<SocketOutput> output;
    std::unique_ptr<MediaCore> core;
};

MediaTask::MediaTask(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defaulted here because unique_ptr needs the complete State to delete it.
MediaTask::~MediaTask() = default;

runtime::Result<std::unique_ptr<MediaTask>, apple_media::MediaError> MediaTask::create(
    MediaTaskParams params, std::unique_ptr<apple_media::decoder::HevcTileDecoder> video,
    runtime::WatchSender<MediaStats> stats, const MediaTaskHandle& handle) {
    auto state = std::make_unique<State>();
    state->sockets = std::move(params.sockets);
    state->token = handle.token;
    // Built only after the sockets have moved into the state, as it keeps a reference to them. The
    // state is on the heap, so the reference stays good when the unique_ptr moves.
    state->output = std::make_unique<SocketOutput>(state->sockets);
    MediaCore::Shared shared{handle.keyframe_request, handle.stall, handle.restart,
                             state->sockets.pinhole_sends, state->sockets.pinhole_stop};
    VC_TRY_ASSIGN(state->core,
                  MediaCore::create(params.keys, params.geometry, params.limits, std::move(video),
                                    std::move(params.audio), params.h264, params.switches,
                                    std::move(shared), std::move(stats), *state->output));
    return std::unique_ptr<MediaTask>(new MediaTask(std::move(state)));
}

asio::awaitable<void> MediaTask::run() {
    auto& s = *s_;
    std::vector<std::uint8_t> video_buffer(kDatagram), audio_buffer(kDatagram);
    const auto start = std::chrono::steady_clock::now();
    // Milliseconds on the steady clock since run began, the time base that the core expects;
    // changes of the system time do not reach it.
    auto now_ms = [&] {
        const auto d = std::chrono::steady_clock::now() - start;
        return static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    // Both deadlines start as already due, so the first fast and slow ticks come at once rather
    // than after 20 and 500 ms.
    auto next_fast = start, next_slow = start;
    // The values are the positions of the branches in the select call below, so the two orders
    // must change together.
    enum { kCancelled, kVideo, kAudio, kFast, kSlow };
    for (;;) {
        const std::size_t ready =
            co_await runtime::select(runtime::when_cancelled(s.token), Readable(*s.sockets.video),
                                     Readable(*s.sockets.audio), runtime::when_deadline(next_fast),
                                     runtime::when_deadline(next_slow));
        switch (ready) {
            case kCancelled:
                co_return;
            case kVideo:
            case kAudio: {
                const bool is_video = ready == kVideo;
                auto& socket = is_video ? *s.sockets.video : *s.sockets.audio;
                auto& buffer = is_video ? video_buffer : audio_buffer;
                const auto& expected = s.output->host(is_video ? Leg::Video : Leg::Audio);
                // With 100 datagrams queued on one leg, this pass takes 64 and leaves 36 for a
                // later one, so that ticks, cancellation and the other leg get their turn.
                for (int i = 0; i < kBurst; ++i) {
                    udp::endpoint from;
                    boost::system::error_code ec;
                    const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
                    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                    const auto now = now_ms();
                    // Only datagrams from the exact address and port of the host's leg reach the
                    // core. The span points into the reused buffer and is overwritten by the next
                    // receive on that leg.
                    if (!ec && from == expected) {
                        const std::span<std::uint8_t> datagram(buffer.data(), n);
                        if (is_video)
                            s.core->on_video_datagram(datagram, now);
                        else
                            s.core->on_audio_datagram(datagram, now);
                    }
                    if (is_video) s.core->after_video(now);
                }
                break;
            }
            // If the tick due at 100 ms runs late, at 165 ms, the deadlines at 120, 140 and 160 ms
            // have passed as well and fire in turn until the schedule has caught up.
            case kFast:
                // Missed ticks are all delivered, one after another.
                next_fast += kFastTick;
                s.core->tick_fast(now_ms());
                break;
            default: {
                // Missed ticks are delayed, not bursted.
                const auto t = std::chrono::steady_clock::now();
                // A tick due at 500 ms but handled at 1200 ms would next be due at 1000 ms; that
                // has passed, so the deadline becomes 1700 ms and the missed one is skipped.
                next_slow += kSlowTick;
                if (next_slow <= t) next_slow = t + kSlowTick;
                s.core->tick_slow(now_ms());
                break;
            }
        }
    }
}

}  // namespace vnc_engine::media
