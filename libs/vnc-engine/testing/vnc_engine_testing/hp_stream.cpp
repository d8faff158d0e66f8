/*
 * Plays the host's side of a media session over two UDP sockets, one for audio and one for video.
 * Callers leave requests in shared members, and a single thread takes them up: it encodes a moving
 * square per tile, cuts the result into RTP packets, sends audio and sender reports on timers and
 * reads the client's RTCP. Nothing goes out until both sockets have heard from the client.
 * Keyframe requests become flags that the next send_frame() spends, and counters reach the tests
 * through report().
 */
#include "vnc_engine_testing/hp_stream.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "test_support/aac_bits.hpp"
#include "vnc_engine_testing/srtp_host.hpp"

namespace vnc_test::hp {

namespace {

using Clock = std::chrono::steady_clock;
using media::SrtpPeer;

// Bounds the NAL bytes in a packet, not the datagram: a fragment puts 5 bytes in front of them,
// and RTP and SRTP add their own.
constexpr std::size_t kMaxPayload = 1100;
constexpr std::uint8_t kVideoType = 100;
constexpr std::uint8_t kAudioType = 101;
// send_reports() writes this rate as 24 ticks per millisecond, so the two have to change together.
constexpr std::uint32_t kVideoClock = 24000;
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
constexpr auto kAudioInterval = std::chrono::milliseconds(10);
constexpr auto kReportInterval = std::chrono::milliseconds(500);

std::uint8_t clamp8(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// NAL units of an Annex B stream, without start codes or trailing zeros.
std::vector<Bytes> split_annex_b(const std::uint8_t* p, std::size_t n) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own step this moves past the whole start code.
            i += 2;
        }
    }
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // A four-byte start code leaves its first zero at the end of the unit before it, and the
        // loop below trims it. In 00 00 00 01 AA 00 00 00 01 BB the starts are 4 and 9; the first
        // unit's end is 6, trimmed to 5.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        while (end > starts[k] && p[end - 1] == 0) --end;
        if (end > starts[k]) out.emplace_back(p + starts[k], p + end);
    }
    return out;
}

using BitWriter = test_support::AacBitWriter;

}  // namespace

// Full-range BT.601, matching the colour range the encoder is given. White gives 255, 128, 128,
// and (200, 40, 40) gives 88, 101, 208.
Yuv yuv_of(Rgb c) {
    const double r = c.r, g = c.g, b = c.b;
    return {clamp8(0.299 * r + 0.587 * g + 0.114 * b),
            clamp8(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            clamp8(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

std::vector<Rgb> default_backgrounds() {
    return {{200, 40, 40}, {40, 60, 200}, {40, 170, 60}};
}

Bytes eld_tone_frame() {
    // One channel pair sharing its window information: max_sfb, no
    // mid/side, then per channel the global gain, the sections, a scale
    // factor per coded band, no TNS and the spectral data. Band 10 of the
    // 480-sample layout at 48 kHz starts at line 40, which sounds at 2000 Hz.
    constexpr std::uint32_t kBand = 10;
    BitWriter w;
    w.put(kBand + 1, 6);
    w.put(0, 2);
    w.put(188, 8);
    // The sections of a channel have to add up to max_sfb: 10 and 1 here, 11 in one piece on the
    // right. Bands in codebook 0 carry neither scale factor nor spectral data, so one delta and
    // one quad complete this channel.
    w.section(0, kBand);
    w.section(1, 1);
    w.put(0, 1);        // scale factor delta 0
    w.put(0, 1);        // no TNS
    w.put(0b10000, 5);  // codebook 1: the quad (1, 0, 0, 0)
    w.put(0, 8);        // right channel: silent
    w.section(0, kBand + 1);
    w.put(0, 1);
    return w.bytes();
}

// ---- the tile encoder ----

struct TileEncoder::Impl {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::int64_t pts = 0;
    // The FFmpeg free functions accept null pointers, so an encoder whose construction stopped
    // halfway is released the same way.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

TileEncoder::TileEncoder(std::uint32_t width, std::uint32_t height)
    : impl_(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) return;
    AVCodecContext* c = impl_->context = avcodec_alloc_context3(codec);
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->time_base = {1, 30};
    c->framerate = {30, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->color_range = AVCOL_RANGE_JPEG;
    // With this, keyint=-1 and scenecut=0 the encoder inserts no keyframes of its own after the
    // first, so later ones answer a request.
    c->gop_size = -1;
    c->max_b_frames = 0;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    // No lookahead and no B-frames: a frame's packets can be fetched in the same encode() call
    // that sent it.
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    // repeat-headers puts the parameter sets in front of each keyframe, so they travel in the
    // video stream itself and send_frame() can leave them out on demand.
    av_opt_set(c->priv_data, "x265-params",
               "log-level=none:bframes=0:repeat-headers=1:frame-threads=1:pools=none:scenecut=0:"
               "keyint=-1:info=0",
               0);
    if (avcodec_open2(c, codec, nullptr) != 0) return;
    impl_->frame = av_frame_alloc();
    impl_->packet = av_packet_alloc();
    // encode() checks this first and returns an empty list when it is false, which send_frame()
    // takes as a tile with nothing to send.
    ok_ = impl_->frame && impl_->packet;
}

TileEncoder::~TileEncoder() = default;

std::vector<Bytes> TileEncoder::encode(Rgb background, std::uint32_t square_x, bool idr) {
    std::vector<Bytes> out;
    if (!ok_) return out;
    AVCodecContext* c = impl_->context;
    AVFrame* f = impl_->frame;
    // The unref after each send clears these fields and the buffers, so they are set again on
    // every call.
    f->width = c->width;
    f->height = c->height;
    f->format = c->pix_fmt;
    f->color_range = c->color_range;
    if (av_frame_get_buffer(f, 0) < 0) return out;
    const Yuv bg = yuv_of(background), white = yuv_of({255, 255, 255});
    // Plane 0 is luma at full size; planes 1 and 2 are chroma at half size, rounded up for odd
    // dimensions. The square's side and position are halved with them, so it covers the same area
    // in each plane.
    for (int p = 0; p < 3; ++p) {
        const int w = p ? (c->width + 1) / 2 : c->width;
        const int h = p ? (c->height + 1) / 2 : c->height;
        const int side = static_cast<int>(p ? kSquare / 2 : kSquare);
        const int sx = static_cast<int>(p ? square_x / 2 : square_x);
        const std::uint8_t fill = p == 0 ? bg.y : p == 1 ? bg.cb : bg.cr;
        const std::uint8_t mark = p == 0 ? white.y : p == 1 ? white.cb : white.cr;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
            for (int x = 0; x < w; ++x)
                row[x] = (y < side && x >= sx && x < sx + side) ? mark : fill;
        }
    }
    // Timestamps have to rise from frame to frame; they count in units of time_base, 1/30 s.
    f->pts = impl_->pts++;
    f->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(c, f);
    // The encoder holds its own reference to the data it still needs, so the frame can be released
    // here whether or not the send succeeded.
    av_frame_unref(f);
    if (sent < 0) return out;
    // Reads until the encoder has no more to give; one frame may yield several NAL units.
    while (avcodec_receive_packet(c, impl_->packet) == 0) {
        auto units =
            split_annex_b(impl_->packet->data, static_cast<std::size_t>(impl_->packet->size));
        for (auto& u : units) out.push_back(std::move(u));
        av_packet_unref(impl_->packet);
    }
    return out;
}

// ---- the streamer ----

struct MediaStreamer::Leg {
    int fd = -1;
    std::optional<sockaddr_in> client;
    std::unique_ptr<SrtpPeer> tx;  // the host's SRTP and SRTCP
    std::unique_ptr<SrtpPeer> rx;  // the client's SRTCP
    // Does nothing while the client's address is unknown or the datagram is empty. The socket does
    // not block and the result is ignored, so a full send buffer loses the packet instead of
    // stalling the thread.
    void send(const Bytes& datagram) const {
        if (!client || datagram.empty()) return;
        (void)::sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
    }
};

// Worked on by the streaming thread, without the lock; what callers share with it lies in the
// streamer's own members.
struct MediaStreamer::Stream {
    std::array<Bytes, 4> keys;
    std::uint32_t width = 0, height = 0, tiles = 1;
    std::uint32_t ssrc_base = 0;
    std::vector<std::unique_ptr<TileEncoder>> encoders;
    // One encoder, sequence counter and loss count per tile, since each tile is an RTP stream with
    // its own SSRC.
    std::vector<std::uint16_t> seq;
    std::vector<unsigned> lose;
    // Decoding order number, shared by all tiles. Like audio_seq and audio_ts it runs on through a
    // restart, while the per-tile sequence numbers begin anew.
    std::uint16_t don = 0;
    std::uint64_t frame = 0;
    std::uint16_t audio_seq = 0;
    std::uint32_t audio_ts = 0;
    Clock::time_point started;
    Clock::time_point next_frame, next_audio, next_report;
    bool streaming = false;
    Bytes eld = eld_tone_frame();
};

namespace {

// Returns -1 on failure, with no descriptor left open. The socket must not block, because
// receive() reads until recvfrom fails.
int bind_udp(sockaddr_in at, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    at.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

MediaStreamer::MediaStreamer(const sockaddr_in& rfb_local)
    : audio_(std::make_unique<Leg>()),
      video_(std::make_unique<Leg>()),
      stream_(std::make_unique<Stream>()) {
    // Audio takes the UDP port with the RFB connection's number and video the one above it, so at
    // port 65535 there is none for video.
    const std::uint16_t port = ntohs(rfb_local.sin_port);
    audio_fd_ = bind_udp(rfb_local, port);
    if (port < 65535) video_fd_ = bind_udp(rfb_local, static_cast<std::uint16_t>(port + 1));
    audio_->fd = audio_fd_;
    video_->fd = video_fd_;
    // Keeps backgrounds_ from ever being empty: background() and send_frame() index size() - 1,
    // and change_and_lose() calls back().
    backgrounds_ = default_backgrounds();
    // The thread starts last, because run() uses the sockets, legs and colours set above.
    if (bound()) thread_ = std::thread([this] { run(); });
}

MediaStreamer::~MediaStreamer() {
    // The thread is joined before the sockets are closed, so it never polls a closed descriptor.
    // It looks at quit_ once per pass, and a pass waits at most 3 ms in poll.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (audio_fd_ >= 0) ::close(audio_fd_);
    if (video_fd_ >= 0) ::close(video_fd_);
}

// Leaves a request for the thread to carry out; a second call before it is taken up replaces the
// first. At least one tile is kept because apply_start() divides the height by the count.
void MediaStreamer::start(const std::array<Bytes, 4>& keys, std::uint32_t width,
                          std::uint32_t height, std::uint32_t tiles) {
    std::lock_guard lock(mutex_);
    pending_start_ = StartRequest{keys, width, height, std::max<std::uint32_t>(tiles, 1)};
}

// Withdraws a start not yet taken up. A start() that follows is still honoured, since
// apply_start() handles the stop first and the request after it.
void MediaStreamer::stop() {
    std::lock_guard lock(mutex_);
    pending_start_.reset();
    stop_requested_ = true;
    report_.streaming = false;
}

// The new colour and the loss are set under one lock, so send_frame() sees both together and the
// packets lost are the first that carry the new colour.
void MediaStreamer::change_and_lose(std::uint32_t tile, Rgb background, unsigned packets) {
    std::lock_guard lock(mutex_);
    // Tiles in between take the last colour: with the three defaults and tile 4, entries 3 and 4
    // both get the third colour before 4 is overwritten.
    if (backgrounds_.size() <= tile) backgrounds_.resize(tile + 1, backgrounds_.back());
    backgrounds_[tile] = background;
    pending_losses_.emplace_back(tile, packets);
}

void MediaStreamer::flood_forgeries(bool on) {
    forgeries_ = on;
}

void MediaStreamer::leave_out_parameter_sets(bool on) {
    std::lock_guard lock(mutex_);
    no_parameter_sets_ = on;
}

// Tiles past the end of the list share its last colour, by the same rule send_frame() uses.
Rgb MediaStreamer::background(std::uint32_t tile) const {
    std::lock_guard lock(mutex_);
    return backgrounds_[std::min<std::size_t>(tile, backgrounds_.size() - 1)];
}

StreamReport MediaStreamer::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

// Tests a copy of the report every 2 ms, without holding the lock while pred runs, so pred may
// call the streamer. It runs at least once, even with a limit of zero.
bool MediaStreamer::wait_for(const std::function<bool(const StreamReport&)>& pred,
                             std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (pred(report())) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs on the streaming thread. It takes the request under the lock but builds the encoders
// outside it, so that callers do not wait for them.
void MediaStreamer::apply_start() {
    std::optional<StartRequest> start;
    {
        std::lock_guard lock(mutex_);
        start = std::exchange(pending_start_, std::nullopt);
        if (std::exchange(stop_requested_, false)) stream_->streaming = false;
    }
    if (!start) return;
    Stream& s = *stream_;
    // The first start sets a nonzero SSRC base, so zero means that nothing has streamed yet.
    const bool restart = s.ssrc_base != 0;
    if (!restart || s.keys != start->keys) {
        // Keys 0 and 2 are the client's, for audio and video, and 1 and 3 the host's. When a
        // restart brings the same keys the old peers stay in use, so their SRTP state carries on.
        audio_->tx = std::make_unique<SrtpPeer>(start->keys[1], true);
        audio_->rx = std::make_unique<SrtpPeer>(start->keys[0], false);
        video_->tx = std::make_unique<SrtpPeer>(start->keys[3], true);
        video_->rx = std::make_unique<SrtpPeer>(start->keys[2], false);
        s.keys = start->keys;
    }
    // A new group lies well apart from the old one, so the two never form
    // one run of consecutive SSRCs.
    s.ssrc_base = restart ? s.ssrc_base + 0x100 : 0x5A000010;
    s.width = start->width;
    s.height = start->height;
    s.tiles = start->tiles;
    s.encoders.clear();
    s.seq.clear();
    s.lose.assign(s.tiles, 0);
    for (std::uint32_t t = 0; t < s.tiles; ++t) {
        s.encoders.push_back(std::make_unique<TileEncoder>(s.width, s.height / s.tiles));
        // Tile 0 sends 65530 to 65535 and reaches 0 with its seventh packet; tile 1 starts at
        // 64530.
        s.seq.push_back(static_cast<std::uint16_t>(65530 - 1000 * t));  // the first tile wraps soon
    }
    s.frame = 0;
    s.started = Clock::now();
    // Frame, audio and report are all due at once, on the first pass that has both client
    // addresses.
    s.next_frame = s.next_audio = s.next_report = s.started;
    s.streaming = true;
    std::lock_guard lock(mutex_);
    // Sizes the flags for the new tile count and asks for a keyframe on each tile.
    wanted_idr_.assign(s.tiles, true);
    report_.streaming = true;
    report_.ssrc_base = s.ssrc_base;
    report_.tiles = s.tiles;
    if (restart) ++report_.restarts;
}

// Each pass takes up requests, sends what is due, then waits briefly and reads both sockets.
// Sending and receiving share this thread, so Stream and the legs need no lock.
void MediaStreamer::run() {
    while (!quit_) {
        apply_start();
        Stream& s = *stream_;
        const auto now = Clock::now();
        if (s.streaming && audio_->client && video_->client) {
            if (now >= s.next_frame) {
                send_frame();
                s.next_frame += kFrameInterval;
                // After a long delay the missed frames are skipped, not sent in a burst: the
                // schedule starts again from now.
                if (s.next_frame < now) s.next_frame = now + kFrameInterval;
            }
            // Audio makes up for short delays. If it is 30 ms late, four packets go out; if it is
            // a second late, five do, and the line after the loop drops the rest.
            for (int catchup = 0; now >= s.next_audio && catchup < 5; ++catchup) {
                send_audio();
                s.next_audio += kAudioInterval;
            }
            if (s.next_audio < now) s.next_audio = now + kAudioInterval;
            if (now >= s.next_report) {
                send_reports();
                s.next_report = now + kReportInterval;
            }
            if (forgeries_.load()) {
                // Version 2, payload type 100, a sequence, an SSRC of the
                // stream's group and bytes no key made.
                Bytes forged(1200, 0x5A);
                forged[0] = 0x80;
                forged[1] = 100;
                // Each pass sends 32 datagrams on each socket, so the report counts twice forged_.
                for (int i = 0; i < 32; ++i, ++forged_) {
                    forged[2] = static_cast<std::uint8_t>(forged_ >> 8);
                    forged[3] = static_cast<std::uint8_t>(forged_);
                    // Cycles through four SSRCs from the base, whatever the number of tiles.
                    const std::uint32_t ssrc =
                        s.ssrc_base + static_cast<std::uint32_t>(forged_ % 4);
                    for (int k = 0; k < 4; ++k)
                        forged[8 + k] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * k));
                    video_->send(forged);
                    audio_->send(forged);
                }
                std::lock_guard lock(mutex_);
                report_.forged_datagrams = 2 * forged_;
            }
        }
        // Wakes early for a client datagram and otherwise after 3 ms, which is how late a timer
        // may be noticed and what keeps the loop from spinning.
        pollfd fds[2] = {{audio_fd_, POLLIN, 0}, {video_fd_, POLLIN, 0}};
        (void)::poll(fds, 2, 3);
        receive(*audio_, false);
        receive(*video_, true);
    }
}

void MediaStreamer::receive(Leg& leg, bool video) {
    Bytes buffer(9216);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(leg.fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // The socket does not block, so an empty queue ends the loop here.
        if (n < 0) return;
        // The address is taken before the length check below, so that even an empty datagram is
        // enough to open the way for media. client_seen turns true once both legs have one.
        if (!leg.client) {
            leg.client = from;
            std::lock_guard lock(mutex_);
            report_.client_seen = audio_->client && video_->client;
        }
        if (n < 8 || !leg.rx) continue;  // the pinhole's zero bytes
        auto plain = leg.rx->unprotect_rtcp(Bytes(buffer.begin(), buffer.begin() + n));
        if (!plain) {
            std::lock_guard lock(mutex_);
            ++report_.rtcp_auth_failures;
            continue;
        }
        on_client_rtcp(*plain, video);
    }
}

// Walks the RTCP packets of one decrypted datagram, counts them by type and turns keyframe
// requests into wanted_idr_ flags.
void MediaStreamer::on_client_rtcp(const Bytes& p, bool video) {
    std::lock_guard lock(mutex_);
    const std::uint32_t tiles = stream_->tiles;
    bool request = false;
    // Without a tile, all tiles are flagged: a request that names none of ours is answered in
    // full.
    auto want = [&](std::optional<std::uint32_t> tile) {
        request = true;
        for (std::uint32_t t = 0; t < tiles; ++t) {
            if (tile && *tile != t) continue;
            if (t < wanted_idr_.size()) wanted_idr_[t] = true;
            report_.requested_tiles.push_back(t);
        }
    };
    for (std::size_t at = 0; at + 4 <= p.size();) {
        // The length field counts 32-bit words less one, so 2 means 12 bytes. The result is at
        // least 4, so the walk moves on each time.
        const std::size_t length = 4 * (((std::size_t{p[at + 2]} << 8) | p[at + 3]) + 1);
        // A wrong version or a length past the end stops the walk, as the start of the next packet
        // can no longer be known.
        if ((p[at] >> 6) != 2 || at + length > p.size()) break;
        const std::uint8_t type = p[at + 1], format = p[at] & 0x1F;
        const std::uint32_t first = length >= 8 ? get_be32(&p[at + 4]) : 0;
        if (type == 201) {
            ++report_.receiver_reports;
            // Remembered for the 12-byte tile request, which gives its tile relative to this SSRC.
            // Until a receiver report has come on the video leg, such a request flags all tiles.
            if (video) client_video_ssrc_ = first;
        } else if (type == 204) {
            ++report_.rctl_reports;
        } else if (type == 208) {
            ++report_.ltr_acks;
        } else if (type == 192 && length == 12 && video) {
            // The tile request: the client's video SSRC plus the tile.
            std::optional<std::uint32_t> tile;
            // Unsigned subtraction lets one comparison check both ends: with a client SSRC of 100
            // and 4 tiles, 102 gives tile 2, while 99 wraps to a huge number and names no tile.
            if (client_video_ssrc_ && first - *client_video_ssrc_ < tiles)
                tile = first - *client_video_ssrc_;
            want(tile);
        } else if ((type == 192 && length == 8) || (type == 206 && (format == 1 || format == 4))) {
            // Legacy FIR, PLI, FIR: the media SSRC names one of our tiles.
            const std::uint32_t media = type == 192                   ? first
                                        : format == 1 && length >= 12 ? get_be32(&p[at + 8])
                                        : length >= 16                ? get_be32(&p[at + 12])
                                                                      : 0;
            std::optional<std::uint32_t> tile;
            if (media - stream_->ssrc_base < tiles) tile = media - stream_->ssrc_base;
            want(tile);
        }
        at += length;
    }
    // Counted once per datagram, however many requests it held; requested_tiles lists each tile.
    if (request) ++report_.keyframe_requests;
}

// Sends one picture for each tile. Settings are copied under the lock first, so that callers are
// not held up while it encodes and sends.
void MediaStreamer::send_frame() {
    Stream& s = *stream_;
    std::vector<Rgb> backgrounds;
    std::vector<bool> idr;
    bool no_parameter_sets = false;
    {
        std::lock_guard lock(mutex_);
        no_parameter_sets = no_parameter_sets_;
        // Losses add up per tile until packets use them up; those for tiles that do not exist go
        // when the list is cleared.
        for (const auto& [tile, packets] : pending_losses_)
            if (tile < s.tiles) s.lose[tile] += packets;
        pending_losses_.clear();
        for (std::uint32_t t = 0; t < s.tiles; ++t)
            backgrounds.push_back(backgrounds_[std::min<std::size_t>(t, backgrounds_.size() - 1)]);
        idr = wanted_idr_;
        wanted_idr_.assign(s.tiles, false);
    }
    const std::uint32_t tile_width = s.width;
    // The square moves 4 pixels a frame and jumps back to the left before it would leave the tile.
    // In a tile no wider than the square, travel is 1 and x stays 0.
    const std::uint32_t travel = tile_width > kSquare ? tile_width - kSquare : 1;
    const std::uint32_t square_x = static_cast<std::uint32_t>((s.frame * 4) % travel);
    // 24000 / 30 gives 800 ticks a frame, and all tiles of a frame share the value.
    const std::uint32_t timestamp =
        static_cast<std::uint32_t>(s.frame * kVideoClock / 30) + 0x10000000u;
    std::uint64_t sent = 0, dropped = 0, idrs = 0;
    for (std::uint32_t t = 0; t < s.tiles; ++t) {
        const auto units = s.encoders[t]->encode(backgrounds[t], square_x, idr[t]);
        if (units.empty()) continue;
        bool has_idr = false;
        std::vector<Bytes> payloads;
        for (const Bytes& nal : units) {
            // An HEVC NAL header takes two bytes, and the code below reads both.
            if (nal.size() < 2) continue;
            // The type is the six bits after the first: a first byte of 0x40 gives 32, a VPS, and
            // 0x26 gives 19, an IDR.
            const unsigned type = (nal[0] >> 1) & 0x3F;
            // Types 32 to 34 are VPS, SPS and PPS. They are left out before a DON is taken, so the
            // numbering shows no gap.
            if (no_parameter_sets && type >= 32 && type <= 34) continue;
            // 16 to 21 are the HEVC types a decoder can start from: BLA, IDR and CRA.
            if (type >= 16 && type <= 21) has_idr = true;
            const std::uint16_t don = s.don++;
            if (nal.size() <= kMaxPayload) {
                // A single NAL unit: its header, the DONL, its body.
                Bytes p = {nal[0], nal[1], static_cast<std::uint8_t>(don >> 8),
                           static_cast<std::uint8_t>(don)};
                p.insert(p.end(), nal.begin() + 2, nal.end());
                payloads.push_back(std::move(p));
                continue;
            }
            // Fragmentation units, each with the DONL.
            for (std::size_t at = 2; at < nal.size(); at += kMaxPayload) {
                const std::size_t n = std::min(kMaxPayload, nal.size() - at);
                const bool first = at == 2, last = at + n == nal.size();
                Bytes p = {static_cast<std::uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1],
                           static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type),
                           static_cast<std::uint8_t>(don >> 8), static_cast<std::uint8_t>(don)};
                p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                         nal.begin() + static_cast<std::ptrdiff_t>(at + n));
                payloads.push_back(std::move(p));
            }
        }
        if (has_idr) ++idrs;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            // The flag is true for the tile's last packet, which tells the client that the picture
            // is complete.
            const Bytes rtp = media::rtp_packet(kVideoType, s.ssrc_base + t, s.seq[t]++, timestamp,
                                                i + 1 == payloads.size(), payloads[i]);
            // The sequence number is already spent here, so the client sees a gap, as with a
            // packet lost on the way.
            if (s.lose[t] > 0) {
                --s.lose[t];
                ++dropped;
                continue;
            }
            video_->send(video_->tx->protect(rtp));
            ++sent;
        }
    }
    ++s.frame;
    std::lock_guard lock(mutex_);
    // Counts tile pictures: with four tiles, one pass adds 4.
    report_.frames += s.tiles;
    report_.idr_frames += idrs;
    report_.video_packets += sent;
    report_.dropped_packets += dropped;
}

void MediaStreamer::send_audio() {
    Stream& s = *stream_;
    const Bytes rtp =
        media::rtp_packet(kAudioType, s.ssrc_base + 0x80, s.audio_seq++, s.audio_ts, true, s.eld);
    // 480 samples at 48 kHz are the 10 ms of kAudioInterval.
    s.audio_ts += 480;
    audio_->send(audio_->tx->protect(rtp));
    std::lock_guard lock(mutex_);
    ++report_.audio_packets;
}

void MediaStreamer::send_reports() {
    Stream& s = *stream_;
    const auto since = Clock::now() - s.started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Builds a 28-byte sender report: length field 6 means seven words, the header, the SSRC, two
    // of NTP time, the RTP time and two counts left at zero.
    auto sr = [&](std::uint32_t ssrc, std::uint32_t rtp) {
        Bytes p = {0x80, 200, 0x00, 0x06};
        put_be32(p, ssrc);
        // The seconds run on from a fixed number by the time since the start, not by the wall
        // clock.
        put_be32(p, static_cast<std::uint32_t>(3900000000u + ms / 1000));
        // Turns milliseconds into a 32-bit binary fraction of a second, 2^32 / 1000 being about
        // 4294967: 500 ms gives 2147483500, close to half the range.
        put_be32(p, static_cast<std::uint32_t>((ms % 1000) * 4294967ull));
        put_be32(p, rtp);
        put_be32(p, 0);
        put_be32(p, 0);
        return p;
    };
    // Video runs at 24 ticks a millisecond and audio at 48. Of the video streams, only the first
    // tile's gets a report.
    video_->send(video_->tx->protect_rtcp(sr(s.ssrc_base, static_cast<std::uint32_t>(ms * 24))));
    audio_->send(
        audio_->tx->protect_rtcp(sr(s.ssrc_base + 0x80, static_cast<std::uint32_t>(ms * 48))));
    std::lock_guard lock(mutex_);
    report_.sender_reports += 2;
}

}  // namespace vnc_test::hp
