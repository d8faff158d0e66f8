/*
 * Turns the snapshot's running totals into per-second rates by comparing them with the totals kept
 * from the previous measurement. Each call writes its results into the snapshot, then makes the
 * current totals the baseline for the next call.
 */
#include "vnc_engine/session/rates.hpp"

#include <algorithm>

namespace vnc_engine::session::rates {

using session_core::session::per_second_rate;

bool is_tallied_encoding(std::int32_t e) noexcept {
    return (e >= 0 && e <= 16) || (e >= 1000 && e <= 1002) || e == 1011;
}

// Starts from the current totals, so traffic from before construction is not counted in the first
// interval.
RateMeter::RateMeter(const VncSnapshot& snapshot, std::uint64_t bytes_sent, Clock::time_point now)
    : last_(now),
      received_(snapshot.bytes_received),
      sent_(bytes_sent),
      decode_(snapshot.decode_micros),
      media_(snapshot.details.media_stats),
      tallies_(snapshot.details.encodings) {}

bool RateMeter::measure(VncSnapshot& snapshot, std::uint64_t bytes_sent, Clock::time_point now) {
    // A clock reading at or before the last one gives 0 instead of wrapping to a huge unsigned
    // value.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    const std::uint64_t elapsed = micros > 0 ? static_cast<std::uint64_t>(micros) : 0;

    snapshot.receive_rate = per_second_rate(received_, snapshot.bytes_received, elapsed);
    snapshot.send_rate = per_second_rate(sent_, bytes_sent, elapsed);
    snapshot.decode_rate = per_second_rate(decode_, snapshot.decode_micros, elapsed);

    auto& details = snapshot.details;
    if (details.media_stats) {
        // Statistics that have just appeared are measured from zero.
        const MediaStats before = media_.value_or(MediaStats{});
        const MediaStats& now_stats = *details.media_stats;
        details.media_rates = MediaRates{
            per_second_rate(before.video_bytes, now_stats.video_bytes, elapsed),
            per_second_rate(before.audio_bytes, now_stats.audio_bytes, elapsed),
            per_second_rate(before.frames_presented, now_stats.frames_presented, elapsed)};
    } else {
        details.media_rates.reset();
    }

    std::vector<EncodingTally> recent;
    for (const auto& tally : details.encodings) {
        if (!is_tallied_encoding(tally.encoding)) continue;
        // An encoding missing from the baseline counts in full.
        std::uint64_t previous = 0;
        auto it = std::find_if(tallies_.begin(), tallies_.end(), [&](const EncodingTally& t) {
            return t.encoding == tally.encoding;
        });
        if (it != tallies_.end()) previous = it->count;
        // A count of 12 against 9 before adds 3; an equal or lower count is skipped, which also
        // keeps the unsigned subtraction from wrapping.
        if (tally.count > previous) recent.push_back({tally.count - previous, tally.encoding});
    }
    // Without new tallies the snapshot keeps its earlier list.
    if (!recent.empty()) details.recent_encodings = std::move(recent);

    const bool moved = received_ != snapshot.bytes_received || sent_ != bytes_sent ||
                       decode_ != snapshot.decode_micros || media_ != details.media_stats ||
                       !recent.empty();
    // Baselines are replaced only now, as the rates and comparisons above need the old ones.
    last_ = now;
    received_ = snapshot.bytes_received;
    sent_ = bytes_sent;
    decode_ = snapshot.decode_micros;
    media_ = details.media_stats;
    tallies_ = details.encodings;
    return moved;
}

}  // namespace vnc_engine::session::rates
