#pragma once
// A few threads of one connection's own that decode the JPEG images of Tight
// rectangles, so that the rectangles of an update decode side by side while
// the session task reads on. A job decodes straight into its rectangle of the
// framebuffer, under the pixel writers' side of the framebuffer lock (which
// keeps the window's reads out meanwhile); the framebuffer sink keeps the
// jobs in flight apart from each other and from its own writes, and
// publishes their damage.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "rfb_protocol/error.hpp"
#include "rfb_protocol/tight.hpp"
#include "rfb_protocol/types.hpp"

namespace vnc_engine::session::jpeg {

// One rectangle's image. The submitter fills the first three fields; the
// worker writes the framebuffer and `error` before it marks the job done.
// Jobs are reused, and keep their buffers.
struct Job {
    rfb_protocol::types::Rect rect;
    std::vector<std::uint8_t> jpeg;
    std::uint64_t max_decoded_bytes = 0;

    std::optional<rfb_protocol::ProtocolError> error;

  private:
    friend class Workers;
    std::atomic<bool> done_{false};
};

// How many threads a connection decodes JPEG images on: none on a single
// core (the session task decodes them itself), else half the cores, at most
// four.
unsigned threads_for(unsigned cores);

class Workers {
  public:
    // Jobs write into `framebuffer`; `finished` is called on a worker
    // thread after each job it did.
    Workers(unsigned threads, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
            std::function<void()> finished);
    // Jobs not begun are dropped; the ones being decoded end first.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The threads that could be started.
    std::size_t threads() const { return threads_.size(); }
    void submit(std::shared_ptr<Job> job);
    bool done(const Job& job) const { return job.done_.load(std::memory_order_acquire); }
    // Returns once the job is done (it was submitted and not dropped). Only
    // one thread (the session task's) may wait at a time. It sleeps rather
    // than decode queued images itself: a session thread that decodes too
    // is woken later by a loaded machine, for the next update's bytes and
    // the request.
    void wait(const Job& job);

  private:
    void run();
    // Decodes `job` into the framebuffer; called without the mutex.
    void decode(rfb_protocol::tight::JpegDecoder& decoder, Job& job);
    // Marks `job` done under the held mutex; true when the waiter waits
    // for it.
    bool mark_done(Job& job);

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::function<void()> finished_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    // Threads asleep for want of work: a submit wakes one only then.
    unsigned idle_ = 0;
    // The job the waiting thread waits for, if it sleeps.
    const Job* awaited_ = nullptr;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vnc_engine::session::jpeg
