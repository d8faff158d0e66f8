/*
 * Keeps pixel counts per codec in an array indexed by the codec's value, with additions that
 * saturate and a comparison of two readings.
 */
#include "rdp_engine/stats.hpp"

#include "session_core/session.hpp"

namespace rdp_engine::stats {

const char* debug_name(Codec codec) noexcept {
    static constexpr const char* kNames[kCodecCount] = {"Bitmap", "Uncompressed", "ClearCodec",
                                                        "Planar", "RemoteFx",     "Progressive",
                                                        "Avc420", "Avc444"};
    const auto i = static_cast<std::size_t>(codec);
    return i < kCodecCount ? kNames[i] : "Unknown";
}

void CodecPixels::add(Codec codec, std::uint64_t pixels) noexcept {
    const auto i = static_cast<std::size_t>(codec);
    // A value outside the known codecs is dropped rather than written past the array.
    if (i < kCodecCount) counts[i] = session_core::session::saturating_add(counts[i], pixels);
}

void CodecPixels::add(const CodecPixels& other) noexcept {
    for (std::size_t i = 0; i < kCodecCount; ++i)
        counts[i] = session_core::session::saturating_add(counts[i], other.counts[i]);
}

// Equal counts return before the clear, so the caller's earlier tallies stay. Otherwise the list
// is rebuilt from the codecs that grew: 100 before and 160 now gives one entry of 60.
void CodecPixels::since(const CodecPixels& previous, std::vector<CodecTally>& tallies) const {
    if (counts == previous.counts) return;
    tallies.clear();
    for (std::size_t i = 0; i < kCodecCount; ++i) {
        if (counts[i] > previous.counts[i])
            tallies.push_back({counts[i] - previous.counts[i], static_cast<Codec>(i)});
    }
}

}  // namespace rdp_engine::stats
