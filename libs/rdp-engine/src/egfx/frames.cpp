/*
 * Holds back frame acknowledgements while the compositor reports a backlog and releases them
 * together, oldest first, at the first end of frame that succeeds. Both end_frame and retry go
 * through complete, which needs mutex_ and the compositor's lock held. The compositor's lock is
 * taken first and mutex_ second; the opposite order in one path could deadlock with the other.
 */
#include "egfx/frames.hpp"

namespace rdp_engine::egfx {

using compositor::CompositorError;

FrameAcknowledgements::FrameAcknowledgements(std::shared_ptr<CompositorHolder> compositor)
    : compositor_(std::move(compositor)) {}

bool FrameAcknowledgements::holding() const {
    std::lock_guard lock(mutex_);
    return !held_.empty();
}

EndFrameResult FrameAcknowledgements::complete(compositor::SurfaceCompositor& locked,
                                               std::uint32_t frame_id) {
    auto ended = locked.end_frame(frame_id);
    if (!ended) {
        // The new frame is already in held_, so 64 waiting frames are tolerated and the 65th turns
        // the backlog into an error.
        if (ended.error().is_backlog() && held_.size() <= kMaxHeldFrames) return Acknowledgements{};
        held_.clear();
        return runtime::Err{std::move(ended).error()};
    }
    Acknowledgements acks;
    acks.reserve(held_.size());
    const std::uint32_t depth = ended->value_or(0);
    for (const auto& [id, decoded] : held_) acks.push_back({depth, id, decoded});
    held_.clear();
    return acks;
}

EndFrameResult FrameAcknowledgements::end_frame(compositor::SurfaceCompositor& locked,
                                                std::uint32_t frame_id,
                                                std::uint32_t frames_decoded) {
    std::lock_guard lock(mutex_);
    held_.emplace_back(frame_id, frames_decoded);
    auto acks = complete(locked, frame_id);
    if (acks && acks->empty()) held_wake_.notify_one();
    return acks;
}

EndFrameResult FrameAcknowledgements::retry() {
    if (!compositor_) return Acknowledgements{};
    std::lock_guard compositor_lock(compositor_->mutex);
    std::lock_guard lock(mutex_);
    if (held_.empty()) return Acknowledgements{};
    if (compositor_->poisoned || !compositor_->compositor) {
        held_.clear();
        return runtime::Err{
            CompositorError{compositor::Unavailable{"the compositor lock is poisoned"}}};
    }
    // Ending the newest held frame is enough: success releases the older ones with it.
    return complete(*compositor_->compositor, held_.back().first);
}

}  // namespace rdp_engine::egfx
