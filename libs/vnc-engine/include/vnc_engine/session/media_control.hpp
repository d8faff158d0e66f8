#pragma once
// MediaControl: the High Performance state a session actor holds. Until the
// media work lands it only has its idle state: nothing is requested, nothing
// runs and no deadline is pending.

#include <chrono>
#include <optional>

namespace vnc_engine::session::media_control {

class MediaControl {
  public:
    bool is_idle() const noexcept { return true; }
    bool is_active() const noexcept { return false; }
    // The earliest pending deadline of the media state.
    std::optional<std::chrono::steady_clock::time_point> next_wake() const noexcept {
        return std::nullopt;
    }
    // Ends High Performance in whatever phase it is and returns to idle.
    void teardown() noexcept {}
};

}  // namespace vnc_engine::session::media_control
