#pragma once
// A few threads of one connection's own that decode the JPEG images of Tight
// rectangles, so that the rectangles of an update decode side by side while
// the session task reads on. A job decodes into pixels of its own and copies
// them into the framebuffer under its write lock while they are still in
// the thread's cache; the framebuffer sink keeps the jobs in flight apart
// from each other and from its own writes, and publishes their damage.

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
#include "rfb_protocol/types.hpp"

namespace vnc_engine::session::jpeg {

// One rectangle's image. The submitter fills the first three fields; the
// worker writes the rest (and the framebuffer) before it marks the job done.
// Jobs are reused, and keep their buffers.
struct Job {
    rfb_protocol::types::Rect rect;
    std::vector<std::uint8_t> jpeg;
    std::uint64_t max_decoded_bytes = 0;

    // B, G, R, A rows of width * 4 bytes, no gaps.
    std::unique_ptr<std::uint8_t[]> pixels;
    std::size_t capacity = 0;
    std::optional<rfb_protocol::ProtocolError> error;

  private:
    friend class Workers;
    bool done_ = false;
};

// How many threads a connection decodes JPEG images on: none on a single
// core (the session task decodes them itself), else half the cores, at most
// four.
unsigned threads_for(unsigned cores);

class Workers {
  public:
    // Jobs write into `framebuffer`; `finished` is called on a worker
    // thread after each job is done.
    Workers(unsigned threads, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
            std::function<void()> finished);
    // Jobs not begun are dropped; the ones being decoded end first.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The threads that could be started.
    std::size_t threads() const { return threads_.size(); }
    void submit(std::shared_ptr<Job> job);
    bool done(const Job& job) const;
    // Returns once the job is done (it was submitted and not dropped).
    void wait(const Job& job) const;

  private:
    void run();

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::function<void()> finished_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    mutable std::condition_variable done_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vnc_engine::session::jpeg
