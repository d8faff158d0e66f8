#pragma once
// RateMeter: turns the session's running counters into per-second rates
// and the recent-encodings list, one measurement per statistics tick.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vnc_engine/session.hpp"

namespace vnc_engine::session::rates {

class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;

    // The last measurement is `now`, with the snapshot's current values.
    RateMeter(const VncSnapshot& snapshot, std::uint64_t bytes_sent,
              Clock::time_point now = Clock::now());

    // Writes the rates into the snapshot and makes `now` the last measurement;
    // answers whether any counter moved since the one before.
    bool measure(VncSnapshot& snapshot, std::uint64_t bytes_sent,
                 Clock::time_point now = Clock::now());

    // The next rates are measured from `now`, against the counters of the
    // last measurement: for a meter left alone while none of them could
    // move, so that what wakes it counts in full, over a second, not over
    // the quiet spell before.
    void resume(Clock::time_point now = Clock::now()) noexcept { last_ = now; }

  private:
    Clock::time_point last_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t decode_ = 0;
    std::optional<MediaStats> media_;
    std::vector<EncodingTally> tallies_;
};

// Encodings whose rectangles count in the recent-encodings list: 0 to 16,
// 1000 to 1002 and 1011.
bool is_tallied_encoding(std::int32_t encoding) noexcept;

}  // namespace vnc_engine::session::rates
