#include "session/decode_workers.hpp"

#include <pthread.h>

#include <algorithm>

#include "session/sink.hpp"

namespace vnc_engine::session::decoding {

unsigned threads_for(unsigned cores) {
    if (cores <= 1) return 0;
    return std::clamp(cores / 2, 1u, 4u);
}

Workers::Workers(unsigned threads, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                 std::function<void()> finished)
    : framebuffer_(std::move(framebuffer)), finished_(std::move(finished)) {
    threads_.reserve(threads);
    for (unsigned n = 0; n < threads; ++n) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::exception&) {
            break;  // fewer threads; with none the sink decodes in place
        }
        pthread_setname_np(threads_.back().native_handle(), "vellicast-dec");
    }
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        std::erase_if(queue_,
                      [](const std::shared_ptr<Job>& job) { return job->kind == Job::Kind::Jpeg; });
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

void Workers::submit(std::shared_ptr<Job> job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        job->done_.store(false, std::memory_order_relaxed);
        queue_.push_back(std::move(job));
        // A thread that is busy takes the job when it is done with its own.
        wake = idle_ > woken_ && queue_.size() > busy_ + woken_;
        if (wake) ++woken_;
    }
    if (wake) work_.notify_one();
}

void Workers::decode(Decoders& decoders, Job& job) {
    job.error.reset();
    // Straight into the framebuffer: the pixel writers' side keeps the
    // window's reads out while the rows are written, and lets the other
    // jobs (whose rectangles the sink keeps apart) write theirs meanwhile.
    auto pixels = framebuffer_->write_pixels();
    const auto lend = [&](const rfb_protocol::types::Rect& r) {
        auto rows = pixels.rows_mut({r.x, r.y, r.width, r.height});
        if (!rows) job.error = sink::framebuffer_refusal(rows.error());
        return rows;
    };
    if (job.kind == Job::Kind::HextileRows) {
        if (!decoders.painter || decoders.painter->format() != job.format)
            decoders.painter.emplace(job.format);
        std::size_t at = 0;
        for (const Job::Rows& piece : job.rows) {
            auto rows = lend(piece.rows.area);
            if (!rows) return;
            const rfb_protocol::hextile::Target target{
                rows->bytes.data(), static_cast<std::size_t>(rows->stride), rows->bytes.size()};
            auto painted = decoders.painter->paint(std::span(job.bytes).subspan(at, piece.bytes),
                                                   piece.rows, target);
            if (!painted) {
                job.error = painted.error();
                return;
            }
            at += piece.bytes;
        }
        return;
    }
    auto rows = lend(job.rect);
    if (!rows) return;
    if (!decoders.jpeg) decoders.jpeg.emplace();
    const rfb_protocol::tight::BgraTarget target{
        rows->bytes.data(), static_cast<std::size_t>(rows->stride), rows->bytes.size()};
    const auto& r = job.rect;
    auto decoded =
        decoders.jpeg->decode(job.bytes, r.width, r.height, job.max_decoded_bytes, target);
    if (!decoded) job.error = decoded.error();
}

void Workers::run_here(Job& job) {
    decode(waiter_decoders_, job);
    job.done_.store(true, std::memory_order_release);
}

bool Workers::mark_done(Job& job) {
    job.done_.store(true, std::memory_order_release);
    return awaited_ == &job;
}

std::shared_ptr<Job> Workers::take_tile_rows() {
    const auto at = std::find_if(queue_.begin(), queue_.end(), [](const std::shared_ptr<Job>& job) {
        return job->kind == Job::Kind::HextileRows;
    });
    if (at == queue_.end()) return nullptr;
    std::shared_ptr<Job> job = std::move(*at);
    queue_.erase(at);
    return job;
}

void Workers::wait(const Job& job) {
    std::unique_lock lock(mutex_);
    while (!done(job)) {
        // Painting the rows queued is quicker than waking a thread for them.
        if (std::shared_ptr<Job> rows = take_tile_rows()) {
            lock.unlock();
            decode(waiter_decoders_, *rows);
            lock.lock();
            mark_done(*rows);
            continue;
        }
        awaited_ = &job;
        done_cv_.wait(lock, [&] { return done(job); });
        awaited_ = nullptr;
    }
}

void Workers::run() {
    Decoders decoders;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stop_ && queue_.empty()) {
            ++idle_;
            work_.wait(lock);
            --idle_;
            if (woken_ != 0) --woken_;
        }
        if (queue_.empty()) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        // Read before the job is marked done: the session task may take it
        // for its next work at once.
        const bool image = job->kind == Job::Kind::Jpeg;
        ++busy_;
        lock.unlock();
        decode(decoders, *job);
        lock.lock();
        --busy_;
        if (mark_done(*job)) done_cv_.notify_one();
        unannounced_ = unannounced_ || image;
        // The session task hears once the threads have run out of images,
        // not of every image: a word wakes it, and it takes in all that is
        // done at once.
        const bool images_queued =
            std::any_of(queue_.begin(), queue_.end(),
                        [](const std::shared_ptr<Job>& j) { return j->kind == Job::Kind::Jpeg; });
        if (finished_ && unannounced_ && busy_ == 0 && !images_queued) {
            unannounced_ = false;
            lock.unlock();
            finished_();
            lock.lock();
        }
    }
}

}  // namespace vnc_engine::session::decoding
