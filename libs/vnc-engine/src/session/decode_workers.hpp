#pragma once
// A few threads of one connection's own that decode the JPEG images of Tight
// rectangles and paint the tile rows of Hextile rectangles, so that the
// rectangles of an update decode side by side while the session task reads
// on. A job decodes straight into its rectangle of the framebuffer, under
// the pixel writers' side of the framebuffer lock (which keeps the window's
// reads out meanwhile); the framebuffer sink keeps the jobs in flight apart
// from each other and from its own writes, and publishes their damage.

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
#include "rfb_protocol/hextile.hpp"
#include "rfb_protocol/tight.hpp"
#include "rfb_protocol/types.hpp"

namespace vnc_engine::session::decoding {

// Work for the threads: a Tight rectangle's JPEG image, or the whole tile
// rows of one or more Hextile rectangles, painted in order. The submitter
// fills the fields of its kind; the worker writes the framebuffer and
// `error` before it marks the job done. Jobs are reused, and keep their
// buffers.
struct Job {
    enum class Kind : std::uint8_t { Jpeg, HextileRows };
    // Tile rows whose bytes follow those of the rows before them.
    struct Rows {
        rfb_protocol::hextile::TileRows rows;
        std::size_t bytes = 0;
    };

    Kind kind = Kind::Jpeg;
    // The image's rectangle, or one that bounds the tile rows.
    rfb_protocol::types::Rect rect;
    // The JPEG image, or the tile rows' bytes one after the other.
    std::vector<std::uint8_t> bytes;
    std::uint64_t max_decoded_bytes = 0;          // JPEG
    std::vector<Rows> rows;                       // Hextile
    rfb_protocol::types::WirePixelFormat format;  // Hextile

    std::optional<rfb_protocol::ProtocolError> error;

  private:
    friend class Workers;
    std::atomic<bool> done_{false};
};

// How many decoding threads a connection has: none on a single core (the
// session task decodes its JPEG images and tile rows itself), else half the
// cores, at most four.
unsigned threads_for(unsigned cores);

class Workers {
  public:
    // Jobs write into `framebuffer`; `finished` is called on a worker
    // thread once the threads have done every JPEG image handed to them
    // (the session task then takes their damage in; tile rows it waits
    // for).
    Workers(unsigned threads, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
            std::function<void()> finished);
    // JPEG images not begun are dropped; the jobs being done and the tile
    // rows queued are done first (they are short, and leave the framebuffer
    // as painting them in place would have).
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The threads that could be started.
    std::size_t threads() const { return threads_.size(); }
    void submit(std::shared_ptr<Job> job);
    // Does a job that was never submitted on the calling thread (the one
    // that may wait).
    void run_here(Job& job);
    bool done(const Job& job) const { return job.done_.load(std::memory_order_acquire); }
    // Returns once the job is done (it was submitted and not dropped). Only
    // one thread (the session task's) may wait at a time. Meanwhile it
    // paints queued tile rows itself, which are over in a moment, but it
    // sleeps rather than decode queued images: a session thread that
    // decodes them too is woken later by a loaded machine, for the next
    // update's bytes and the request.
    void wait(const Job& job);

  private:
    void run();
    // The decoders of one thread.
    struct Decoders {
        std::optional<rfb_protocol::tight::JpegDecoder> jpeg;
        std::optional<rfb_protocol::hextile::Painter> painter;
    };
    // Decodes `job` into the framebuffer; called without the mutex.
    void decode(Decoders& decoders, Job& job);
    // Takes the oldest queued tile rows out of the queue, under the held
    // mutex; null when none are queued.
    std::shared_ptr<Job> take_tile_rows();
    // Marks `job` done under the held mutex; true when the waiter waits
    // for it.
    bool mark_done(Job& job);

    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::function<void()> finished_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    // Threads asleep for want of work, and those of them woken and not yet
    // up: a submit wakes one only when the jobs queued outnumber the
    // threads that will take one without being woken (the busy ones, and
    // those woken), since waking a thread costs about as much as a small
    // image.
    unsigned idle_ = 0;
    unsigned woken_ = 0;
    // Threads doing a job.
    unsigned busy_ = 0;
    // Images done since `finished` was last called.
    bool unannounced_ = false;
    // The job the waiting thread waits for, if it sleeps.
    const Job* awaited_ = nullptr;
    // The waiting thread's own, for the tile rows it paints.
    Decoders waiter_decoders_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vnc_engine::session::decoding
