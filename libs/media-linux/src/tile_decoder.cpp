#include "media_linux/tile_decoder.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "ffmpeg.hpp"
#include "logging/log.hpp"

namespace media_linux {

namespace {

constexpr const char* kTarget = "media_linux::media_decode";
constexpr const char* kAvcTarget = "media_linux::avc_decode";
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
// Access units queued for one tile before `submit` refuses more: about a
// quarter of a second at 60 frames per second.
constexpr std::size_t kQueueLimit = 16;

namespace dec = apple_media::decoder;
using apple_media::MediaError;
using Bytes = std::vector<std::uint8_t>;
using Nal = std::span<const std::uint8_t>;

bool is_vcl(Nal nal) {
    return ((nal[0] >> 1) & 0x3F) <= 31;
}
bool h264_is_vcl(Nal nal) {
    const unsigned type = nal[0] & 0x1F;
    return type >= 1 && type <= 5;
}
// A picture a decoder can start from: HEVC's random access points, H.264's
// IDR.
bool is_key(Nal nal, bool h264) {
    if (h264) return (nal[0] & 0x1F) == 5;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    return type >= 16 && type <= 23;
}
// HEVC's end of sequence: the keyframe after it starts a new sequence, so
// pictures of another stream decoded before it (a restarted host, a tile
// guessed wrong before adoption) are no references and repeat no picture
// order count.
constexpr std::uint8_t kEndOfSequence[] = {36 << 1, 1};

void append_unit(Bytes& out, Nal nal) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), nal.begin(), nal.end());
}

// What every tile's decoder is built from; a new one after each change.
struct Session {
    AVCodecID codec = AV_CODEC_ID_HEVC;
    Bytes extradata;  // Annex B parameter sets; empty in H.264 mode
};

// Opens a decoder for the session. `strict` makes unreadable parameter sets
// fail the open (the check of `configure`); tiles decode with FFmpeg's
// usual concealment.
runtime::Result<CodecContext, int> open_decoder(const Session& session, bool strict) {
    const AVCodec* codec = avcodec_find_decoder(session.codec);
    if (!codec) return runtime::Err{AVERROR_DECODER_NOT_FOUND};
    CodecContext c(avcodec_alloc_context3(codec));
    if (!c) return runtime::Err{AVERROR(ENOMEM)};
    if (!session.extradata.empty() && !ffmpeg::set_extradata(*c, session.extradata))
        return runtime::Err{AVERROR(ENOMEM)};
    // Each tile's pictures come out in the order they go in, at once.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    if (strict) c->err_recognition |= AV_EF_EXPLODE;
    const int status = avcodec_open2(c.get(), codec, nullptr);
    if (status < 0) return runtime::Err{status};
    return c;
}

struct CallbackShared {
    explicit CallbackShared(std::shared_ptr<MediaFrameStore> store, const CanvasGeometry& g)
        : presenter(std::move(store)), geometry(g) {}
    StorePresenter presenter;
    std::mutex geometry_mutex;
    CanvasGeometry geometry;
    dec::PresentedQueue presented;
};

struct Job {
    std::shared_ptr<const Session> session;
    Bytes annex_b;
    std::optional<std::uint16_t> donl;
    bool idr = false;
    bool key = false;  // holds a picture the decoder can start from
};

// One tile's decoder and the thread that runs it.
class TileWorker {
  public:
    TileWorker(std::uint8_t tile, CallbackShared& shared) : tile_(tile), shared_(shared) {
        thread_ = std::thread([this] { run(); });
    }
    ~TileWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        ready_.notify_one();
        thread_.join();
    }

    // False when the tile is too far behind to take more.
    bool queue(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() >= kQueueLimit) return false;
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return true;
    }

  private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            decode(job);
        }
    }

    void decode(const Job& job) {
        if (job.session != built_) {
            built_ = job.session;
            context_.reset();
            auto opened = open_decoder(*built_, false);
            if (!opened) {
                logging::warn(kTarget, "the tile's decoder did not open",
                              logging::field("tile", tile_),
                              logging::field("status", opened.error()));
                return;
            }
            context_ = std::move(*opened);
            keyed_ = false;
        }
        if (!context_) return;
        Packet packet = ffmpeg::packet_of(job.annex_b);
        if (!packet) return;
        const int sent = avcodec_send_packet(context_.get(), packet.get());
        if (sent < 0) {
            logging::warn(kTarget, "the decoder reported an error; the frame was not produced",
                          logging::field("status", sent), logging::field("tile", tile_),
                          logging::field("donl", job.donl.value_or(0)),
                          logging::field("idr", job.idr));
            return;
        }
        keyed_ = keyed_ || job.key;
        for (;;) {
            const int got = avcodec_receive_frame(context_.get(), frame_.get());
            if (got < 0) break;
            // FFmpeg conceals what it cannot decode: a decoder that has seen
            // no keyframe yet shows nothing, so the tile's recovery goes on
            // until the keyframe it asked for arrives.
            if (!keyed_) {
                av_frame_unref(frame_.get());
                continue;
            }
            auto picture = ffmpeg::picture_of(*frame_);
            av_frame_unref(frame_.get());
            if (!picture) {
                logging::warn(kTarget,
                              "the decoded picture has a pixel format the display cannot take",
                              logging::field("tile", tile_));
                continue;
            }
            CanvasGeometry geometry;
            {
                std::lock_guard lock(shared_.geometry_mutex);
                geometry = shared_.geometry;
            }
            shared_.presenter.present_tile(tile_, std::move(picture), geometry);
            // Reported once it is in the store, so a unit that came back is
            // one the renderer can find.
            if (job.donl) shared_.presented.push(tile_, *job.donl);
        }
    }

    const std::uint8_t tile_;
    CallbackShared& shared_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    // Touched by the thread alone.
    std::shared_ptr<const Session> built_;
    CodecContext context_;
    bool keyed_ = false;
    AvFrame frame_{av_frame_alloc()};
    std::thread thread_;
};

class TileDecoder final : public dec::HevcTileDecoder {
  public:
    TileDecoder(std::shared_ptr<MediaFrameStore> store, const CanvasGeometry& geometry, bool h264)
        : h264_(h264),
          store_(store),
          shared_(std::make_unique<CallbackShared>(std::move(store), geometry)) {
        ffmpeg::route_log();
    }

    ~TileDecoder() override {
        // The threads stop first, then the screen goes back to the session's
        // other picture, then the shared state goes.
        for (auto& w : workers_) w.reset();
        store_->clear();
    }

    dec::Status configure(const dec::HevcParameterSets& sets) override {
        if (h264_) return {};
        if (sets.vps.empty() || sets.sps.empty() || sets.pps.empty())
            return runtime::Err{MediaError::malformed("incomplete hevc parameter sets")};
        std::vector<const std::pair<std::uint64_t, Bytes>*> pps;
        for (const auto& p : sets.pps) pps.push_back(&p);
        std::stable_sort(pps.begin(), pps.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        auto session = std::make_shared<Session>();
        session->codec = AV_CODEC_ID_HEVC;
        std::vector<const Bytes*> ordered = {&sets.vps, &sets.sps};
        for (auto* p : pps) ordered.push_back(&p->second);
        for (const Bytes* set : ordered) {
            if (set->empty())
                return runtime::Err{MediaError::malformed("empty hevc parameter set")};
            append_unit(session->extradata, *set);
        }
        if (auto probe = open_decoder(*session, true); !probe) {
            logging::warn(kTarget, "the hevc parameter sets were rejected",
                          logging::field("status", probe.error()),
                          logging::field("sets", ordered.size()),
                          logging::field("vps_bytes", sets.vps.size()),
                          logging::field("sps_bytes", sets.sps.size()));
            return runtime::Err{MediaError::decoder("hevc format description rejected")};
        }
        session_ = std::move(session);
        return {};
    }

    void set_canvas(const CanvasGeometry& geometry) override {
        std::lock_guard lock(shared_->geometry_mutex);
        shared_->geometry = geometry;
    }

    dec::Status submit(const dec::TileAccessUnit& unit) override {
        if (h264_) VC_TRY(follow_parameter_sets(unit));
        if (!session_) return runtime::Err{MediaError::decoder("decoder not configured")};
        Job job;
        job.session = session_;
        job.donl = unit.donl;
        job.idr = unit.idr;
        bool any = false;
        for (const Nal nal : unit.nal_units) {
            if (nal.empty()) continue;
            const bool picture = h264_ ? h264_is_vcl(nal) : is_vcl(nal);
            any = any || picture;
            if (picture && !job.key && is_key(nal, h264_)) {
                job.key = true;
                if (!h264_) append_unit(job.annex_b, kEndOfSequence);
            }
            // FFmpeg takes H.264's parameter sets in-band, ahead of the slices.
            const unsigned type = nal[0] & 0x1F;
            if (picture || (h264_ && (type == 7 || type == 8))) append_unit(job.annex_b, nal);
        }
        if (!any) return {};
        if (unit.tile >= kMaxTiles) return {};  // no slot would take its picture
        auto& worker = workers_[unit.tile];
        if (!worker) worker = std::make_unique<TileWorker>(unit.tile, *shared_);
        if (!worker->queue(std::move(job))) {
            logging::warn(kTarget, "the tile's decoder is behind; the access unit was dropped",
                          logging::field("tile", unit.tile),
                          logging::field("donl", unit.donl.value_or(0)),
                          logging::field("idr", unit.idr));
            return runtime::Err{MediaError::decoder("decode submit rejected")};
        }
        return {};
    }

    // The next stream comes from fresh encoders and repeats the picture
    // order counts of the old one: FFmpeg keeps reference pictures across a
    // keyframe that is not an IDR, so each tile opens its decoder again.
    dec::Status restart() override {
        if (session_) session_ = std::make_shared<Session>(*session_);
        return {};
    }

    void take_presented(std::vector<dec::PresentedUnit>& out) override {
        shared_->presented.drain_into(out);
    }

  private:
    // H.264 mode: a new session when an access unit brings both kinds of
    // parameter set and they differ from the ones in use.
    dec::Status follow_parameter_sets(const dec::TileAccessUnit& unit) {
        std::vector<Bytes> sets;
        bool sps = false;
        bool pps = false;
        for (const Nal nal : unit.nal_units) {
            if (nal.empty()) continue;
            const unsigned type = nal[0] & 0x1F;
            if (type != 7 && type != 8) continue;
            if (std::none_of(sets.begin(), sets.end(), [&](const Bytes& s) {
                    return std::equal(s.begin(), s.end(), nal.begin(), nal.end());
                }))
                sets.emplace_back(nal.begin(), nal.end());
            sps = sps || type == 7;
            pps = pps || type == 8;
        }
        if (!(sps && pps) || (session_ && sets == stream_)) return {};
        Session check;
        check.codec = AV_CODEC_ID_H264;
        for (const Bytes& s : sets) append_unit(check.extradata, s);
        if (auto probe = open_decoder(check, true); !probe) {
            logging::warn(kAvcTarget, "the h264 parameter sets were rejected",
                          logging::field("status", probe.error()),
                          logging::field("sets", sets.size()));
            return runtime::Err{MediaError::decoder("h264 format description rejected")};
        }
        const bool existed = session_ != nullptr;
        if (existed) {
            // The tiles' decoders take the new sets in-band and keep their
            // reference pictures.
            logging::debug(kTarget, "h264 parameter sets changed; the session took them",
                           logging::field("sets", sets.size()));
        } else {
            auto session = std::make_shared<Session>();
            session->codec = AV_CODEC_ID_H264;
            session_ = std::move(session);
            logging::info(kTarget, "h264 decompression session built",
                          logging::field("sets", sets.size()), logging::field("existed", existed));
        }
        stream_ = std::move(sets);
        return {};
    }

    const bool h264_;
    std::shared_ptr<MediaFrameStore> store_;
    std::unique_ptr<CallbackShared> shared_;
    std::shared_ptr<const Session> session_;
    std::vector<Bytes> stream_;  // H.264 mode: the parameter sets in use
    std::array<std::unique_ptr<TileWorker>, kMaxTiles> workers_;
};

}  // namespace

std::unique_ptr<dec::HevcTileDecoder> create_media_decoder(std::shared_ptr<MediaFrameStore> store,
                                                           const CanvasGeometry& geometry) {
    return std::make_unique<TileDecoder>(std::move(store), geometry, false);
}

std::unique_ptr<dec::HevcTileDecoder> create_h264_media_decoder(
    std::shared_ptr<MediaFrameStore> store, const CanvasGeometry& geometry) {
    return std::make_unique<TileDecoder>(std::move(store), geometry, true);
}

}  // namespace media_linux
