#pragma once
// The end of a Graphics Pipeline frame and its acknowledgement.
//
// The compositor answers `Backlog` from `end_frame` when the UI has not yet
// drawn the frames it was handed (a busy or hidden window). That is not a
// failure of the session: the frame's drawing stays in the surfaces, so the
// next composition includes it, and the frame's acknowledgement is held
// back, which makes the host pause its output. The held frames are
// acknowledged, in order, once an end of frame succeeds: the next EndFrame
// from the host, or a retry the active phase makes while frames are held.
//
// The Graphics Pipeline calls `end_frame` for every EndFrame command (with
// the compositor lock it holds for the message) and sends what it returns;
// the active phase calls `retry` while `holding()` and queues what it
// returns in the outbox as frame-acknowledgement records.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "outbound/records.hpp"
#include "rdp_engine/compositor.hpp"
#include "rdp_engine/config.hpp"
#include "runtime/notify.hpp"

namespace rdp_engine::egfx {

using Acknowledgements = std::vector<outbound::record::FrameAcknowledge>;
using EndFrameResult = runtime::Result<Acknowledgements, compositor::CompositorError>;

// Held frames beyond this mean the host does not pause: the end of frame
// fails as any other compositor error does.
inline constexpr std::size_t kMaxHeldFrames = 64;

class FrameAcknowledgements {
  public:
    explicit FrameAcknowledgements(std::shared_ptr<CompositorHolder> compositor);

    // An EndFrame command, with the compositor already locked by the caller:
    // the acknowledgements to send now (the held ones first), none while the
    // compositor is backed up, or the compositor's error.
    EndFrameResult end_frame(compositor::SurfaceCompositor& locked, std::uint32_t frame_id,
                             std::uint32_t frames_decoded);
    // Ends the latest held frame again (taking the compositor lock).
    EndFrameResult retry();
    bool holding() const;
    // Notified when a frame starts being held, so that the active phase
    // begins its retries.
    runtime::Notify& held() noexcept { return held_wake_; }

  private:
    EndFrameResult complete(compositor::SurfaceCompositor& locked, std::uint32_t frame_id);

    std::shared_ptr<CompositorHolder> compositor_;
    mutable std::mutex mutex_;
    // Frames whose acknowledgement waits: id and the decoded count at the time.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held_;
    runtime::Notify held_wake_;
};

}  // namespace rdp_engine::egfx
