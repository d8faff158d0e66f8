#include "session/sink.hpp"

#include <algorithm>

namespace vnc_engine::session::sink {

namespace {

using rfb_protocol::ProtocolError;
using rfb_protocol::ProtocolErrorKind;
namespace dec = rfb_protocol::decoder;

framebuffer::Rect to_fb(rfb_protocol::types::Rect r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace

ProtocolError framebuffer_refusal(framebuffer::FramebufferError error) {
    using framebuffer::FramebufferError;
    switch (error) {
        case FramebufferError::DimensionsOverflow:
            return ProtocolError::of(ProtocolErrorKind::DimensionsOverflow);
        case FramebufferError::RectOutside:
            return ProtocolError::of(ProtocolErrorKind::RectOutsideFramebuffer);
        case FramebufferError::SourceStrideTooSmall:
            return ProtocolError::sink_rejected("source stride");
        case FramebufferError::SourceTooShort:
            return ProtocolError::sink_rejected("source pixels");
        case FramebufferError::StorageUnavailable:
            break;
    }
    return ProtocolError::sink_rejected("pixel storage");
}

namespace {

bool overlaps(const rfb_protocol::types::Rect& a, const rfb_protocol::types::Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

bool job_overlaps(const decoding::Job& job, const rfb_protocol::types::Rect& rect) {
    if (!overlaps(job.rect, rect)) return false;
    if (job.kind == decoding::Job::Kind::Jpeg) return true;
    return std::any_of(job.rows.begin(), job.rows.end(),
                       [&](const decoding::Job::Rows& r) { return overlaps(r.rows.area, rect); });
}

rfb_protocol::types::Rect bounds(const rfb_protocol::types::Rect& a,
                                 const rfb_protocol::types::Rect& b) {
    const std::uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
    const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
            static_cast<std::uint16_t>(right - x), static_cast<std::uint16_t>(bottom - y)};
}

// Jobs taken beyond this many bytes, or beyond the count the sink is given
// (kMaxJobsInFlight), wait for the oldest: the limits bound the memory of a
// host that sends images faster than they decode. An update of a 4K screen
// holds about a hundred images of 34 rows, a few tens of kilobytes each; a
// limit that an update reaches makes the reading wait for one image, which
// a JPEG thread that is not running then holds up.
constexpr std::size_t kMaxBytesInFlight = 32u << 20;
// The buffer a finished job keeps for its next bytes.
constexpr std::size_t kKeptJobBuffer = 1u << 20;

}  // namespace

FramebufferSink::~FramebufferSink() {
    guard_.reset();
    // Tile rows taken are painted, as in place (the threads do theirs
    // before they stop).
    if (gathering_) workers_->run_here(*std::exchange(gathering_, nullptr));
    workers_.reset();
}

void FramebufferSink::decode_on_threads(unsigned threads, std::function<void()> finished,
                                        std::size_t max_in_flight) {
    decode_threads_ = threads;
    max_jobs_in_flight_ = std::max<std::size_t>(max_in_flight, 1);
    image_finished_ = std::move(finished);
}

bool FramebufferSink::have_workers() {
    if (decode_threads_ == 0) return false;
    if (!workers_) {
        workers_ =
            std::make_unique<decoding::Workers>(decode_threads_, framebuffer_, image_finished_);
        if (workers_->threads() == 0) {
            workers_.reset();
            decode_threads_ = 0;
            return false;
        }
    }
    return true;
}

VoidResult FramebufferSink::make_room(rfb_protocol::types::Rect rect, std::size_t bytes) {
    // A rectangle outside the framebuffer fails now, as it would in place.
    {
        auto& f = fb();
        if (std::uint32_t{rect.x} + rect.width > f.width() ||
            std::uint32_t{rect.y} + rect.height > f.height())
            return runtime::Err{framebuffer_refusal(framebuffer::FramebufferError::RectOutside)};
    }
    // Jobs in flight never overlap: each lands whenever it is done. Tile
    // rows gathered for one job may: they are painted in order.
    VC_TRY(settle_overlapping(rect, gathering_.get()));
    while (!in_flight_.empty() && (in_flight_.size() >= max_jobs_in_flight_ ||
                                   bytes_in_flight_ + bytes > kMaxBytesInFlight))
        VC_TRY(settle(0));
    return {};
}

std::shared_ptr<decoding::Job> FramebufferSink::spare_job() {
    if (spare_jobs_.empty()) return std::make_shared<decoding::Job>();
    std::shared_ptr<decoding::Job> job = std::move(spare_jobs_.back());
    spare_jobs_.pop_back();
    return job;
}

void FramebufferSink::send_gathered() {
    if (gathering_) workers_->submit(std::exchange(gathering_, nullptr));
}

dec::Result<bool> FramebufferSink::defer_jpeg(rfb_protocol::types::Rect rect,
                                              std::vector<std::uint8_t>& jpeg,
                                              std::uint64_t max_decoded_bytes) {
    // The step's input holds the image's bytes (or their last piece) and
    // what came after them.
    const bool more_behind = step_input_ / 2 >= jpeg.size();
    if (rect.width == 0 || rect.height == 0 ||
        std::uint64_t{rect.width} * rect.height < hand_off_pixels_ || !more_behind ||
        !have_workers())
        return false;
    send_gathered();
    if (auto r = make_room(rect, jpeg.size()); !r) return runtime::Err{r.error()};
    std::shared_ptr<decoding::Job> job = spare_job();
    job->kind = decoding::Job::Kind::Jpeg;
    job->rect = rect;
    job->max_decoded_bytes = max_decoded_bytes;
    job->bytes.clear();
    job->bytes.swap(jpeg);
    bytes_in_flight_ += job->bytes.size();
    in_flight_.push_back(job);
    workers_->submit(std::move(job));
    ++images_handed_off_;
    return true;
}

dec::Result<bool> FramebufferSink::defer_hextile(
    const rfb_protocol::hextile::TileRows& rows, rfb_protocol::types::Bytes bytes,
    const rfb_protocol::types::WirePixelFormat& format) {
    const rfb_protocol::types::Rect& area = rows.area;
    if (area.width == 0 || area.height == 0 || !have_workers()) return false;
    if (gathering_ && gathering_->format != format) send_gathered();
    if (auto r = make_room(area, bytes.size()); !r) return runtime::Err{r.error()};
    // The damage the decoder's own painting would note: a strip of at most
    // kStripTiles tiles at a time, row after row (the accumulator's merging
    // depends on the order).
    constexpr std::uint32_t kStrip =
        rfb_protocol::hextile::kTileSize * rfb_protocol::hextile::kStripTiles;
    for (std::uint32_t y = 0; y < area.height; y += 16) {
        const auto th = static_cast<std::uint16_t>(std::min<std::uint32_t>(16, area.height - y));
        for (std::uint32_t x = 0; x < area.width; x += kStrip) {
            const auto w =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(kStrip, area.width - x));
            VC_TRY(damaged({static_cast<std::uint16_t>(area.x + x),
                            static_cast<std::uint16_t>(area.y + y), w, th}));
        }
    }
    // Rows gather into one job until it is worth a thread's wake.
    if (!gathering_) {
        gathering_ = spare_job();
        gathering_->kind = decoding::Job::Kind::HextileRows;
        gathering_->format = format;
        gathering_->rect = area;
        gathering_->rows.clear();
        gathering_->bytes.clear();
        in_flight_.push_back(gathering_);
    }
    decoding::Job& job = *gathering_;
    job.rect = bounds(job.rect, area);
    job.rows.push_back({rows, bytes.size()});
    job.bytes.insert(job.bytes.end(), bytes.begin(), bytes.end());
    bytes_in_flight_ += bytes.size();
    if (job.bytes.size() >= kHextileJobBytes) send_gathered();
    return true;
}

VoidResult FramebufferSink::finish(std::size_t index) {
    std::shared_ptr<decoding::Job> job = std::move(in_flight_[index]);
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(index));
    bytes_in_flight_ -= job->bytes.size();
    if (job->error) return runtime::Err{*job->error};
    const rfb_protocol::types::Rect r = job->rect;
    const bool image = job->kind == decoding::Job::Kind::Jpeg;
    if (job->bytes.capacity() > kKeptJobBuffer) std::vector<std::uint8_t>().swap(job->bytes);
    spare_jobs_.push_back(std::move(job));
    return image ? damaged(r) : VoidResult{};
}

VoidResult FramebufferSink::settle(std::size_t index) {
    // A reader waiting for the lock holds back the job's writes until this
    // thread lets go of its own side: it must not hold it while it waits.
    guard_.reset();
    decoding::Job& job = *in_flight_[index];
    if (&job == gathering_.get()) {
        // Not sent yet: quicker done here than handed over and waited for.
        gathering_.reset();
        workers_->run_here(job);
    } else {
        workers_->wait(job);
    }
    return finish(index);
}

VoidResult FramebufferSink::settle_overlapping(rfb_protocol::types::Rect rect,
                                               const decoding::Job* except) {
    for (std::size_t n = 0; n < in_flight_.size();) {
        const decoding::Job& job = *in_flight_[n];
        if (&job != except && job_overlaps(job, rect)) {
            VC_TRY(settle(n));
        } else {
            ++n;
        }
    }
    return {};
}

VoidResult FramebufferSink::settle_tile_rows() {
    // The rows not sent yet are painted here while the threads do theirs.
    if (gathering_) {
        const auto at = std::find(in_flight_.begin(), in_flight_.end(), gathering_);
        VC_TRY(settle(static_cast<std::size_t>(at - in_flight_.begin())));
    }
    for (std::size_t n = 0; n < in_flight_.size();) {
        if (in_flight_[n]->kind == decoding::Job::Kind::HextileRows) {
            VC_TRY(settle(n));
        } else {
            ++n;
        }
    }
    return {};
}

VoidResult FramebufferSink::collect_decoded() {
    VoidResult result = settle_tile_rows();
    for (std::size_t n = 0; result && n < in_flight_.size();) {
        if (workers_->done(*in_flight_[n])) {
            result = finish(n);
        } else {
            ++n;
        }
    }
    guard_.reset();
    return result;
}

VoidResult FramebufferSink::settle_decoding() {
    VoidResult result = settle_tile_rows();
    while (result && !in_flight_.empty()) result = settle(0);
    guard_.reset();
    return result;
}

void FramebufferSink::begin_pass() {
    damage_.clear();
    changed_ = false;
    update_done_ = false;
    resized_.reset();
    layout_.reset();
    cursor_.reset();
    user_.reset();
    clear_pointer_position();
}

framebuffer::SharedFramebuffer::PixelsGuard& FramebufferSink::fb() {
    if (!guard_) guard_.emplace(framebuffer_->write_pixels());
    return *guard_;
}

bool FramebufferSink::end_pass() {
    guard_.reset();
    const bool changed = changed_;
    // Read beside the decoding threads: a reader would wait for the images
    // being decoded.
    const std::uint64_t generation = framebuffer_->write_pixels().generation();
    if (resized_) {
        mailbox_->publish_resize(generation, resized_->first, resized_->second);
        published_in_progress_ = false;
    } else if (damage_.count() != 0) {
        mailbox_->publish_damage(generation, damage_.rects(),
                                 update_done_ ? framebuffer::UpdateProgress::Complete
                                              : framebuffer::UpdateProgress::InProgress);
        published_in_progress_ = !update_done_;
    } else if (update_done_ && published_in_progress_) {
        // The update's last pass brought no pixels of its own.
        mailbox_->publish_update_complete();
        published_in_progress_ = false;
    }
    damage_.clear();
    changed_ = false;
    update_done_ = false;
    return changed;
}

VoidResult FramebufferSink::damaged(rfb_protocol::types::Rect rect) {
    changed_ = true;
    requests_->pixels_changed = true;
    if (auto r = damage_.push(to_fb(rect)); !r) return runtime::Err{framebuffer_refusal(r.error())};
    return {};
}

VoidResult FramebufferSink::set_cursor(const std::optional<dec::CursorImage>& cursor) {
    cursor_ = cursor;
    return {};
}

VoidResult FramebufferSink::write_bgra(rfb_protocol::types::Rect rect, const std::uint8_t* bgra,
                                       std::size_t stride) {
    if (rect.width == 0 || rect.height == 0) return {};
    send_gathered();
    VC_TRY(settle_overlapping(rect));
    const std::size_t length = stride * (rect.height - 1u) + std::size_t{rect.width} * 4;
    if (auto r = fb().write_bgra(to_fb(rect), std::span(bgra, length), stride); !r)
        return runtime::Err{framebuffer_refusal(r.error())};
    return damaged(rect);
}

VoidResult FramebufferSink::fill_bgra(rfb_protocol::types::Rect rect, dec::BgraWord pixel) {
    if (rect.width == 0 || rect.height == 0) return {};
    send_gathered();
    VC_TRY(settle_overlapping(rect));
    if (auto r = fb().fill_bgra(to_fb(rect), pixel); !r)
        return runtime::Err{framebuffer_refusal(r.error())};
    return damaged(rect);
}

VoidResult FramebufferSink::copy_rect(rfb_protocol::types::Rect dest, std::uint16_t src_x,
                                      std::uint16_t src_y) {
    if (dest.width == 0 || dest.height == 0) return {};
    send_gathered();
    VC_TRY(settle_overlapping(dest));
    VC_TRY(settle_overlapping({src_x, src_y, dest.width, dest.height}));
    if (auto r = fb().copy_rect(to_fb(dest), src_x, src_y); !r)
        return runtime::Err{framebuffer_refusal(r.error())};
    return damaged(dest);
}

dec::Result<dec::LentRows> FramebufferSink::lend_rows(rfb_protocol::types::Rect rect) {
    VC_TRY_ASSIGN(const dec::LentRows rows, rows_to_receive(rect));
    if (auto d = damaged(rect); !d) return runtime::Err{d.error()};
    return rows;
}

dec::Result<dec::LentRows> FramebufferSink::rows_to_receive(rfb_protocol::types::Rect rect) {
    send_gathered();
    if (auto s = settle_overlapping(rect); !s) return runtime::Err{s.error()};
    auto rows = fb().rows_mut(to_fb(rect));
    if (!rows) return runtime::Err{framebuffer_refusal(rows.error())};
    return dec::LentRows{rows->bytes.data(), rows->bytes.size(),
                         static_cast<std::size_t>(rows->stride)};
}

VoidResult FramebufferSink::resize(std::uint32_t width, std::uint32_t height) {
    // The images before it are decoded (and their faults found) first, as
    // they would be in place.
    VC_TRY(settle_decoding());
    requests_->incremental = false;
    requests_->pixels_changed = false;
    if (requests_->automatic_phase == UpdateRequests::Automatic::Running)
        requests_->automatic_phase = UpdateRequests::Automatic::ToStart;
    {
        auto fb = framebuffer_->write();
        // The size it already has: the storage and its pixels stay, and
        // nothing new goes to the window; the next request is still a full
        // one, as the host asked.
        if (fb->width() == width && fb->height() == height) return {};
        if (auto r = fb->resize(width, height); !r)
            return runtime::Err{framebuffer_refusal(r.error())};
    }
    charge_ += std::uint64_t{width} * height * 4;
    // Pixels from before the resize are gone with it: the whole surface is
    // new, and the next request must be a full one.
    resized_ = std::pair{width, height};
    changed_ = false;
    damage_.clear();
    return {};
}

VoidResult FramebufferSink::set_displays(const dec::DisplayLayout& layout) {
    requests_->incremental = false;
    if (requests_->automatic_phase == UpdateRequests::Automatic::Running)
        requests_->automatic_phase = UpdateRequests::Automatic::ToStart;
    layout_ = layout;
    return {};
}

VoidResult FramebufferSink::set_remote_user(const dec::RemoteUserUpdate& user) {
    // The icon is copied here: that is work of the host's asking too.
    if (user.icon) charge_ += user.icon->bgra.size();
    user_ = user;
    return {};
}

}  // namespace vnc_engine::session::sink
