#pragma once
// ReorderBuffer: video RTP payloads of many tile SSRCs in, whole access
// units in decoding order out. Packets are grouped per (SSRC, group key)
// (the RTP timestamp for HEVC, the decoding-order number for H.264); a
// group leaves when its marker arrived, when it waited 200 ms, or when the
// open-group limit pushes it out, and is then depacketised into the NAL
// units of one access unit with flags that say whether it is whole.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "apple_media/error.hpp"
#include "apple_media/stats.hpp"
#include "runtime/result.hpp"

namespace apple_media::reorder {

using Bytes = std::vector<std::uint8_t>;
using stats::PayloadCodec;

inline constexpr std::size_t kMaxSsrcStates = 64;
inline constexpr std::size_t kMaxConsumed = 512;
inline constexpr std::uint64_t kConsumedAgeMs = 2000;
inline constexpr std::uint64_t kGroupTimeoutMs = 200;

struct AssembledGroup {
    std::vector<Bytes> nal_units;
    std::optional<std::uint16_t> first_don;
    std::uint32_t ssrc = 0;
    std::uint32_t group_key = 0;
    bool keyframe = false;
    bool incomplete = false;
    bool gap_before = false;
};

class ReorderBuffer {
  public:
    ReorderBuffer(const MediaLimits& limits, PayloadCodec codec) : limits_(limits), codec_(codec) {}

    // Duplicates and packets of groups already assembled are dropped with
    // success.
    runtime::Result<void, MediaError> push(std::uint32_t ssrc, std::uint16_t sequence,
                                           std::uint32_t group_key, bool marker,
                                           std::span<const std::uint8_t> payload,
                                           std::uint64_t now_ms);
    std::optional<AssembledGroup> poll(std::uint64_t now_ms);
    // A packet of the SSRC that never entered the buffer (H.264
    // configuration packets) continues its sequence.
    void note_consumed(std::uint32_t ssrc, std::uint16_t sequence);
    void retain_ssrcs(std::span<const std::uint32_t> keep);

    std::size_t open_groups() const { return groups_.size(); }
    std::optional<std::uint16_t> last_don() const { return last_don_; }

  private:
    struct StoredPacket {
        Bytes payload;
        std::uint16_t sequence;
        bool marker;
    };
    struct Group {
        std::vector<StoredPacket> packets;
        std::uint64_t arrival = 0;
        std::uint64_t bytes = 0;
        std::uint32_t ssrc = 0;
        std::uint32_t group_key = 0;
        bool marker = false;
    };
    struct SsrcState {
        std::uint32_t ssrc;
        std::optional<std::uint16_t> last;
    };
    struct Consumed {
        std::uint32_t ssrc;
        std::uint32_t group_key;
        std::uint64_t time;
    };

    static std::uint16_t first_sequence(const Group& g);
    SsrcState& state_for(std::uint32_t ssrc);
    Group take(std::size_t index);
    AssembledGroup assemble(Group group, std::uint64_t now_ms);

    std::vector<Group> groups_;
    std::vector<Group> flushed_;
    std::vector<SsrcState> ssrc_states_;
    std::vector<Consumed> consumed_;
    MediaLimits limits_;
    std::optional<std::uint16_t> last_don_;
    PayloadCodec codec_;
};

// The first `tiles` consecutive SSRCs (each at most one more than the one
// before) with at least `minimum` packets, not excluded; ascending.
std::optional<std::vector<std::uint32_t>> find_adoption_run(
    std::span<const std::pair<std::uint32_t, std::uint64_t>> counts, std::uint32_t tiles,
    std::uint64_t minimum, std::span<const std::uint32_t> excluded);

}  // namespace apple_media::reorder
