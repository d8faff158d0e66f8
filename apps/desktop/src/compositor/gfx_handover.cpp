/*
 * Passes recorded frames between threads through a queue bounded by both frame count and bytes.
 * hand_over queues a frame and calls the wake at most once until take empties the queue, so a
 * burst of frames costs one wake-up. mutex_ guards the whole state, and the wake runs with it
 * released, so it may call back into Shared without a deadlock.
 */
#include "compositor/gfx_handover.hpp"

#include <cstdint>
#include <utility>

namespace vellicast::gfx {

namespace {

// Stops at the maximum instead of wrapping to a small total that would pass the byte limit: 10
// bytes waiting plus a frame of UINT64_MAX gives UINT64_MAX, not 9.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::optional<rdp_engine::compositor::Backlog> Shared::hand_over(Frame& frame) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t total = add_saturating(pending_bytes_, frame.bytes);
        // With nothing waiting a frame always goes, however large.
        if (!frames_.empty() && (frames_.size() >= kMaxWaitingFrames || total > kMaxWaitingBytes)) {
            return rdp_engine::compositor::Backlog{frames_.size(), pending_bytes_};
        }
        frames_.push_back(std::move(frame));
        pending_bytes_ = total;
        if (!wake_outstanding_ && wake_) {
            wake_outstanding_ = true;
            wake = wake_;
        }
    }
    if (wake) wake();
    return std::nullopt;
}

std::vector<Frame> Shared::take() {
    std::vector<Frame> frames;
    // Released after the lock.
    std::optional<OutputAnnouncement> replaced;
    std::lock_guard lock(mutex_);
    wake_outstanding_ = false;
    pending_bytes_ = 0;
    frames.swap(frames_);
    // An output becomes current together with the frames that cleared and
    // filled it.
    for (const Frame& f : frames) {
        if (f.output) {
            replaced = std::move(current_);
            current_ = f.output;
        }
    }
    submitted_ += frames.size();
    return frames;
}

std::optional<CurrentOutput> Shared::current() {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return CurrentOutput{current_->generation, current_->texture, submitted_};
}

bool Shared::has_pending() {
    std::lock_guard lock(mutex_);
    return !frames_.empty();
}

void Shared::set_wake(std::function<void()> wake) {
    std::function<void()> call;
    {
        std::lock_guard lock(mutex_);
        // The old wake goes with the argument, after the lock.
        std::swap(wake_, wake);
        // Frames queued while no wake was set left wake_outstanding_ false, so the new wake is
        // called for them now.
        if (!frames_.empty() && !wake_outstanding_ && wake_) {
            wake_outstanding_ = true;
            call = wake_;
        }
    }
    if (call) call();
}

void Shared::close() {
    // Declared before the lock, these are destroyed after it is released, so dropping frames and
    // the wake's captures does not hold up the engine's thread.
    std::vector<Frame> frames;
    std::optional<OutputAnnouncement> current;
    std::function<void()> wake;
    std::lock_guard lock(mutex_);
    frames.swap(frames_);
    current.swap(current_);
    wake.swap(wake_);
    wake_outstanding_ = false;
    pending_bytes_ = 0;
}

}  // namespace vellicast::gfx
