#include "session/jpeg_workers.hpp"

#include <pthread.h>

#include <algorithm>

#include "session/sink.hpp"

namespace vnc_engine::session::jpeg {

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
        pthread_setname_np(threads_.back().native_handle(), "vellicast-jpeg");
    }
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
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
        wake = idle_ != 0;
    }
    if (wake) work_.notify_one();
}

void Workers::decode(rfb_protocol::tight::JpegDecoder& decoder, Job& job) {
    job.error.reset();
    const auto& r = job.rect;
    // Straight into the framebuffer: the pixel writers' side keeps the
    // window's reads out while the rows are written, and lets the other
    // jobs (whose rectangles the sink keeps apart) write theirs meanwhile.
    auto pixels = framebuffer_->write_pixels();
    auto rows = pixels.rows_mut({r.x, r.y, r.width, r.height});
    if (!rows) {
        job.error = sink::framebuffer_refusal(rows.error());
        return;
    }
    const rfb_protocol::tight::BgraTarget target{
        rows->bytes.data(), static_cast<std::size_t>(rows->stride), rows->bytes.size()};
    auto decoded = decoder.decode(job.jpeg, r.width, r.height, job.max_decoded_bytes, target);
    if (!decoded) job.error = decoded.error();
}

bool Workers::mark_done(Job& job) {
    job.done_.store(true, std::memory_order_release);
    return awaited_ == &job;
}

void Workers::wait(const Job& job) {
    std::unique_lock lock(mutex_);
    if (done(job)) return;
    awaited_ = &job;
    done_cv_.wait(lock, [&] { return done(job); });
    awaited_ = nullptr;
}

void Workers::run() {
    rfb_protocol::tight::JpegDecoder decoder;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!stop_ && queue_.empty()) {
            ++idle_;
            work_.wait(lock);
            --idle_;
        }
        if (stop_) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        decode(decoder, *job);
        lock.lock();
        if (mark_done(*job)) done_cv_.notify_one();
        if (finished_) {
            lock.unlock();
            finished_();
            lock.lock();
        }
    }
}

}  // namespace vnc_engine::session::jpeg
