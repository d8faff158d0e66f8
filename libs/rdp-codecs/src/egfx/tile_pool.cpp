/*
 * Runs batches of indexed jobs on a fixed number of lanes: the calling thread is lane 0, and
 * threads started at the first batch that needs them take lanes 1 and up. run() publishes a batch
 * under a mutex and raises its number, the lanes then claim indices from one atomic counter, and
 * run() returns only after each thread has left the batch. The destructor sets the stop flag,
 * wakes the threads and joins them.
 */
#include "rdp_codecs/egfx/tile_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rdp_codec::egfx {

struct TilePool::Shared {
    std::mutex run_mutex;  // one batch at a time
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> threads;
    // The current batch, under `mutex`.
    std::optional<tiles::JobRef> job;
    std::size_t count = 0;
    std::uint64_t batch = 0;
    std::size_t busy = 0;  // workers still in the batch
    bool stopping = false;
    std::atomic<std::size_t> next{0};

    void work(const tiles::JobRef& j, std::size_t n, std::size_t lane) {
        // One fetch_add gives an index to exactly one lane. Relaxed order is enough, as the batch
        // itself is published through `mutex`.
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
             i = next.fetch_add(1, std::memory_order_relaxed))
            j(i, lane);
    }

    void worker(std::size_t lane) {
        std::uint64_t seen = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            // Comparing batch numbers lets a thread see a batch raised before it began to wait,
            // and keeps it from serving one twice.
            wake.wait(lock, [&] { return stopping || batch != seen; });
            if (stopping) return;
            seen = batch;
            const tiles::JobRef j = *job;
            const std::size_t n = count;
            lock.unlock();
            work(j, n, lane);
            lock.lock();
            if (--busy == 0) finished.notify_one();
        }
    }
};

TilePool::TilePool(std::size_t lanes)
    : lanes_(std::max<std::size_t>(lanes, 1)), shared_(std::make_unique<Shared>()) {}

TilePool::~TilePool() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    for (std::thread& t : shared_->threads) t.join();
}

std::size_t TilePool::default_lanes() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void TilePool::run(std::size_t count, tiles::JobRef job) {
    if (count == 0) return;
    if (lanes_ == 1 || count == 1) {
        for (std::size_t i = 0; i < count; ++i) job(i, 0);
        return;
    }
    Shared& s = *shared_;
    std::lock_guard one_batch(s.run_mutex);
    if (s.threads.empty())
        for (std::size_t lane = 1; lane < lanes_; ++lane)
            s.threads.emplace_back([&s, lane] { s.worker(lane); });
    {
        std::lock_guard lock(s.mutex);
        s.job = job;
        s.count = count;
        s.next.store(0, std::memory_order_relaxed);
        // Each thread counts, even one that finds no index left, so no straggler can claim from
        // the counter of the next batch.
        s.busy = s.threads.size();
        ++s.batch;
    }
    s.wake.notify_all();
    s.work(job, count, 0);
    std::unique_lock lock(s.mutex);
    s.finished.wait(lock, [&] { return s.busy == 0; });
    s.job.reset();
}

}  // namespace rdp_codec::egfx
