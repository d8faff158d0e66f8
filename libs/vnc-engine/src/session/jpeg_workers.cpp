#include "session/jpeg_workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>

#include "rfb_protocol/tight.hpp"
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
    {
        std::lock_guard lock(mutex_);
        job->done_ = false;
        queue_.push_back(std::move(job));
    }
    work_.notify_one();
}

bool Workers::done(const Job& job) const {
    std::lock_guard lock(mutex_);
    return job.done_;
}

void Workers::wait(const Job& job) const {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job.done_; });
}

namespace {

void decode(rfb_protocol::tight::JpegDecoder& decoder, framebuffer::SharedFramebuffer& shared,
            Job& job) {
    job.error.reset();
    const auto& r = job.rect;
    const std::size_t stride = std::size_t{r.width} * 4;
    const std::size_t length = stride * r.height;
    if (job.capacity < length) {
        job.pixels.reset(new (std::nothrow) std::uint8_t[length]);
        job.capacity = job.pixels ? length : 0;
        if (!job.pixels) {
            job.error = rfb_protocol::ProtocolError::limit("Tight payload scratch");
            return;
        }
    }
    const rfb_protocol::tight::BgraTarget target{job.pixels.get(), stride, length};
    auto decoded = decoder.decode(job.jpeg, r.width, r.height, job.max_decoded_bytes, target);
    if (!decoded) {
        job.error = decoded.error();
        return;
    }
    auto fb = shared.write();
    auto written = fb->write_bgra({r.x, r.y, r.width, r.height}, {target.data, length}, stride);
    if (!written) job.error = sink::framebuffer_refusal(written.error());
}

}  // namespace

void Workers::run() {
    rfb_protocol::tight::JpegDecoder decoder;
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        decode(decoder, *framebuffer_, *job);
        {
            std::lock_guard lock(mutex_);
            job->done_ = true;
        }
        done_.notify_all();
        if (finished_) finished_();
    }
}

}  // namespace vnc_engine::session::jpeg
