// The reorder buffer and access-unit assembly.

#include "apple_media/reorder.hpp"

#include <algorithm>

#include "apple_media/rtp.hpp"

namespace apple_media::reorder {

using runtime::Err;

namespace {

// Forward distance modulo 65536: from 65535 to 2 is 3, while from 2 back to 65535 is 65533. A
// number slightly behind therefore ranks as very far ahead.
std::uint16_t distance(std::uint16_t from, std::uint16_t to) {
    return static_cast<std::uint16_t>(to - from);
}

bool contains(std::span<const std::uint32_t> list, std::uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The DON a payload carries, if any.
std::optional<std::uint16_t> don_of(PayloadCodec codec, std::span<const std::uint8_t> payload) {
    if (codec == PayloadCodec::Hevc) {
        auto p = rtp::parse_hevc_payload(payload);
        if (!p) return std::nullopt;
        return std::visit([](const auto& v) -> std::uint16_t { return v.donl; }, *p);
    }
    auto p = rtp::parse_h264_payload(payload);
    if (!p) return std::nullopt;
    if (const auto* s = std::get_if<rtp::h264::Single>(&*p)) return s->don;
    if (const auto* f = std::get_if<rtp::h264::Fragment>(&*p)) return f->don;
    // What remains is the H.264 parameter-set payload, which supplies no DON, so the caller falls
    // back to sequence numbers.
    return std::nullopt;
}

}  // namespace

// Finds the earliest sequence number, allowing for a wrap. A spread above 32768 is read as a wrap,
// and the smallest number in the upper half is then the start: {65534, 65535, 0, 1} gives 65534.
// An empty group gives 0.
std::uint16_t ReorderBuffer::first_sequence(const Group& g) {
    if (g.packets.empty()) return 0;
    std::uint16_t lo = 0xFFFF, hi = 0;
    for (const auto& p : g.packets) lo = std::min(lo, p.sequence), hi = std::max(hi, p.sequence);
    if (static_cast<std::uint16_t>(hi - lo) > 32768) {
        std::uint16_t first = 0xFFFF;
        for (const auto& p : g.packets)
            if (p.sequence >= 32768) first = std::min(first, p.sequence);
        return first;
    }
    return lo;
}

// Finds or creates the entry for an SSRC. A full list loses its earliest-created entry, however
// recently that was used. Creation can shift or reallocate the entries, so a returned reference
// should not be kept across a call for another SSRC.
ReorderBuffer::SsrcState& ReorderBuffer::state_for(std::uint32_t ssrc) {
    for (auto& s : ssrc_states_)
        if (s.ssrc == ssrc) return s;
    if (ssrc_states_.size() >= kMaxSsrcStates) ssrc_states_.erase(ssrc_states_.begin());
    ssrc_states_.push_back({ssrc, std::nullopt});
    return ssrc_states_.back();
}

// Removes a group by moving the last one into its slot. The order of groups_ is not preserved, and
// indices held from before the call no longer apply. The check avoids moving an element onto
// itself.
ReorderBuffer::Group ReorderBuffer::take(std::size_t index) {
    Group g = std::move(groups_[index]);
    if (index + 1 != groups_.size()) groups_[index] = std::move(groups_.back());
    groups_.pop_back();
    return g;
}

// Files one packet under its SSRC and group key. Packets for a group still in the consumed list,
// and repeated sequence numbers, are dropped with a success result, so a late retransmission does
// not reopen a group that was already assembled.
runtime::Result<void, MediaError> ReorderBuffer::push(std::uint32_t ssrc, std::uint16_t sequence,
                                                      std::uint32_t group_key, bool marker,
                                                      std::span<const std::uint8_t> payload,
                                                      std::uint64_t now) {
    if (payload.size() > limits_.max_rtp_payload)
        return Err{MediaError::limit_exceeded("rtp payload")};
    for (const auto& c : consumed_)
        if (c.ssrc == ssrc && c.group_key == group_key) return {};
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
        return g.ssrc == ssrc && g.group_key == group_key;
    });
    if (it == groups_.end()) {
        if (groups_.size() >= limits_.max_groups && !groups_.empty()) {
            // With the table full, the oldest group of the same SSRC gives way first, so a busy
            // stream displaces its own data. Only when that SSRC has no group does the oldest
            // group overall go.
            std::optional<std::size_t> victim;
            for (std::size_t i = 0; i < groups_.size(); ++i)
                if (groups_[i].ssrc == ssrc &&
                    (!victim || groups_[i].arrival < groups_[*victim].arrival))
                    victim = i;
            if (!victim) {
                victim = 0;
                for (std::size_t i = 1; i < groups_.size(); ++i)
                    if (groups_[i].arrival < groups_[*victim].arrival) victim = i;
            }
            // The flushed queue has the same bound; when it is full, its front group is discarded
            // without being assembled.
            if (flushed_.size() >= limits_.max_groups && !flushed_.empty())
                flushed_.erase(flushed_.begin());
            flushed_.push_back(take(*victim));
        }
        Group g;
        g.arrival = now;
        g.ssrc = ssrc;
        g.group_key = group_key;
        groups_.push_back(std::move(g));
        // push_back may reallocate the storage, so the iterator has to be taken afresh.
        it = groups_.end() - 1;
    }
    Group& g = *it;
    for (const auto& p : g.packets)
        if (p.sequence == sequence) return {};
    if (g.packets.size() >= limits_.max_group_packets)
        return Err{MediaError::limit_exceeded("packets per group")};
    // The wrap test has to come first, since a wrapped sum would look small and pass the limit
    // below.
    if (g.bytes + payload.size() < g.bytes) return Err{MediaError::overflow("group bytes")};
    if (g.bytes + payload.size() > limits_.max_access_unit_bytes)
        return Err{MediaError::limit_exceeded("access unit bytes")};
    g.bytes += payload.size();
    // The flag is sticky, because the marked packet may arrive before others of its group.
    g.marker = g.marker || marker;
    g.packets.push_back({Bytes(payload.begin(), payload.end()), sequence, marker});
    return {};
}

// Hands out at most one group per call: first those evicted by push, then the best marked group,
// then one that has timed out. Callers repeat the call until nullopt to drain everything that is
// ready.
std::optional<AssembledGroup> ReorderBuffer::poll(std::uint64_t now) {
    if (!flushed_.empty()) {
        Group g = std::move(flushed_.front());
        flushed_.erase(flushed_.begin());
        return assemble(std::move(g), now);
    }
    if (groups_.empty()) return std::nullopt;
    std::optional<std::size_t> best;
    // Keys compare by rank first: 0 for an order based on DON, 1 for one based on sequence
    // numbers. The second part is the forward distance from the expected value, and the smallest
    // key wins.
    std::pair<int, std::uint16_t> best_key{2, 0};
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        const Group& g = groups_[i];
        if (!g.marker || g.packets.empty()) continue;
        const std::uint16_t first = first_sequence(g);
        std::optional<std::uint16_t> last;
        for (const auto& s : ssrc_states_)
            if (s.ssrc == g.ssrc) last = s.last;
        // With no earlier sequence for this SSRC, the group counts as exactly on time and gets
        // distance 0.
        const std::uint16_t expected = last ? static_cast<std::uint16_t>(*last + 1) : first;
        std::pair<int, std::uint16_t> key{1, distance(expected, first)};
        if (last_don_) {
            // The search always finds a packet, because first_sequence returned a number held by
            // this non-empty group.
            const auto& head =
                *std::find_if(g.packets.begin(), g.packets.end(),
                              [&](const StoredPacket& p) { return p.sequence == first; });
            // The DON directly after the last one scores 0. With last_don_ at 10, DON 11 gives 0,
            // 13 gives 2, and a repeated 10 wraps to 65535 and goes to the back.
            if (auto don = don_of(codec_, head.payload))
                key = {0, static_cast<std::uint16_t>(*don - *last_don_ - 1)};
        }
        if (!best || key < best_key) best = i, best_key = key;
    }
    if (best) return assemble(take(*best), now);
    // Groups reaching this loop have no marker or no packets, so their end was not seen. They are
    // released once old enough, the first match in storage order rather than the oldest.
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        // A clock reading earlier than the arrival counts as age 0 instead of wrapping to a huge
        // age.
        const std::uint64_t age = now > groups_[i].arrival ? now - groups_[i].arrival : 0;
        if (age >= kGroupTimeoutMs) return assemble(take(i), now);
    }
    return std::nullopt;
}

// Advances the stored sequence only when the given number directly follows it, so the next group
// is not reported with gap_before. With 7 stored, 8 is accepted and 9 is ignored; 65535 is
// followed by 0.
void ReorderBuffer::note_consumed(std::uint32_t ssrc, std::uint16_t sequence) {
    SsrcState& s = state_for(ssrc);
    if (s.last && *s.last == static_cast<std::uint16_t>(sequence - 1)) s.last = sequence;
}

// Forgets the groups, sequence state and consumed entries of SSRCs outside keep; an empty keep
// clears all four lists. last_don_ is shared between SSRCs and stays as it was.
void ReorderBuffer::retain_ssrcs(std::span<const std::uint32_t> keep) {
    auto drop = [&](auto& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const auto& e) { return !contains(keep, e.ssrc); }),
                   list.end());
    };
    drop(groups_);
    drop(flushed_);
    drop(ssrc_states_);
    drop(consumed_);
}

namespace {

// Gathers the NAL units of one group while its packets are fed in sequence order. fragment holds a
// unit still being joined, and fragment_lost records that one was abandoned. It refers to the
// caller's limits, which must outlive it.
struct Assembly {
    const MediaLimits& limits;
    std::size_t min_nal;
    std::vector<Bytes> units;
    std::uint64_t total = 0;
    std::optional<std::uint16_t> first_don;
    std::optional<Bytes> fragment;
    bool damaged = false;
    bool fragment_lost = false;

    // Each finished unit passes through here. The total grows before the limit is tested, so once
    // a unit exceeds it, later ones are refused as well.
    runtime::Result<void, MediaError> admit(Bytes unit) {
        // The minimum is at least one byte, which lets assemble read u[0] without a size check.
        if (unit.size() < min_nal) return Err{MediaError::malformed("nal unit")};
        if (units.size() >= limits.max_nal_units)
            return Err{MediaError::limit_exceeded("nal units")};
        if (total + unit.size() < total) return Err{MediaError::overflow("access unit bytes")};
        total += unit.size();
        if (total > limits.max_access_unit_bytes)
            return Err{MediaError::limit_exceeded("access unit bytes")};
        units.push_back(std::move(unit));
        return {};
    }
    // Called whenever something other than a continuation arrives, since the unit in progress can
    // then no longer be completed.
    void drop_fragment() {
        if (fragment) fragment.reset(), fragment_lost = true;
    }
    void take_don(std::uint16_t don) {
        // Only the first DON of the group is kept; it becomes last_don_ and so steers the order in
        // poll.
        if (!first_don) first_don = don;
    }
    // One fragment: header bytes for a start, the body, the end flag.
    runtime::Result<void, MediaError> fragment_part(bool start, bool end,
                                                    std::span<const std::uint8_t> header,
                                                    std::span<const std::uint8_t> body) {
        if (start) {
            drop_fragment();
            fragment = Bytes(header.begin(), header.end());
        } else if (!fragment) {
            // A continuation whose start was missed has nothing to attach to. That is no error for
            // the packet, but the group ends up incomplete.
            fragment_lost = true;
            return {};
        }
        if (fragment->size() + body.size() > limits.max_access_unit_bytes) {
            fragment.reset();
            fragment_lost = true;
            return Err{MediaError::limit_exceeded("access unit bytes")};
        }
        fragment->insert(fragment->end(), body.begin(), body.end());
        if (end) {
            // The buffer is emptied before admit runs, so a refused unit does not leave a fragment
            // open.
            Bytes unit = std::move(*fragment);
            fragment.reset();
            return admit(std::move(unit));
        }
        return {};
    }

    runtime::Result<void, MediaError> hevc(std::span<const std::uint8_t> p) {
        VC_TRY_ASSIGN(const rtp::HevcPayload parsed, rtp::parse_hevc_payload(p));
        if (const auto* s = std::get_if<rtp::hevc::Single>(&parsed)) {
            drop_fragment();
            take_don(s->donl);
            // The parser separates the two header bytes from the body, so they are put back in
            // front to form a whole NAL unit.
            Bytes unit = {s->nal_header[0], s->nal_header[1]};
            unit.insert(unit.end(), s->body.begin(), s->body.end());
            return admit(std::move(unit));
        }
        if (const auto* a = std::get_if<rtp::hevc::Aggregation>(&parsed)) {
            drop_fragment();
            take_don(a->donl);
            std::span<const std::uint8_t> rest = a->body;
            // Each entry is a 16-bit big-endian length followed by that many bytes: 00 05
            // announces five, and the next entry starts seven bytes on. Units admitted before a
            // bad length stay in the result.
            while (!rest.empty()) {
                if (rest.size() < 2) return Err{MediaError::truncated("hevc aggregation unit")};
                const std::size_t n = (std::size_t{rest[0]} << 8) | rest[1];
                if (n < 2 || n > rest.size() - 2)
                    return Err{MediaError::truncated("hevc aggregation unit")};
                VC_TRY(admit(
                    Bytes(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n))));
                rest = rest.subspan(2 + n);
            }
            return {};
        }
        const auto& f = std::get<rtp::hevc::Fragment>(parsed);
        take_don(f.donl);
        return fragment_part(f.start, f.end, f.nal_header, f.body);
    }

    runtime::Result<void, MediaError> h264(std::span<const std::uint8_t> p) {
        VC_TRY_ASSIGN(const rtp::H264Payload parsed, rtp::parse_h264_payload(p));
        if (const auto* s = std::get_if<rtp::h264::Single>(&parsed)) {
            drop_fragment();
            take_don(s->don);
            Bytes unit = {s->nal_header};
            unit.insert(unit.end(), s->body.begin(), s->body.end());
            return admit(std::move(unit));
        }
        if (const auto* f = std::get_if<rtp::h264::Fragment>(&parsed)) {
            take_don(f->don);
            const std::uint8_t header[1] = {f->nal_header};
            return fragment_part(f->start, f->end, header, f->body);
        }
        // A parameter-set payload becomes separate units, SPS before PPS, because a PPS refers to
        // an SPS.
        drop_fragment();
        VC_TRY_ASSIGN(const rtp::AvcConfig config,
                      rtp::parse_avc_config(std::get<rtp::h264::Config>(parsed).body));
        for (const auto& sps : config.sps) VC_TRY(admit(sps));
        for (const auto& pps : config.pps) VC_TRY(admit(pps));
        return {};
    }
};

}  // namespace

// Turns a group into output even when parts are missing or unreadable; such damage shows up in
// incomplete instead of as an error. The group is listed as consumed so that push ignores its
// stragglers, and the gap test must run before the stored sequence is replaced.
AssembledGroup ReorderBuffer::assemble(Group group, std::uint64_t now) {
    // 1: the consumed list.
    consumed_.erase(std::remove_if(consumed_.begin(), consumed_.end(),
                                   [&](const Consumed& c) {
                                       return (now > c.time ? now - c.time : 0) >= kConsumedAgeMs;
                                   }),
                    consumed_.end());
    if (consumed_.size() >= kMaxConsumed) consumed_.erase(consumed_.begin());
    consumed_.push_back({group.ssrc, group.group_key, now});

    // 2: decoding order, across a wrap of the counter.
    const std::uint16_t first = first_sequence(group);
    // Sorting by distance from the first packet keeps a wrap in order: with first at 65534, 65535
    // ranks 1 and 0 ranks 2.
    std::stable_sort(group.packets.begin(), group.packets.end(),
                     [&](const StoredPacket& a, const StoredPacket& b) {
                         return distance(first, a.sequence) < distance(first, b.sequence);
                     });

    // 3: continuity with the SSRC's last group.
    SsrcState& state = state_for(group.ssrc);
    // An SSRC without a stored sequence reports no gap, as there is nothing to compare with.
    const bool gap_before =
        !group.packets.empty() && state.last &&
        group.packets.front().sequence != static_cast<std::uint16_t>(*state.last + 1);

    // The initialisers follow the declaration order of Assembly, so moving its fields means
    // changing this list.
    Assembly a{limits_, codec_ == PayloadCodec::Hevc ? std::size_t{2} : std::size_t{1},
               {},      0,
               {},      {},
               false,   false};
    // 4: holes and markers before the end.
    for (std::size_t i = 0; i < group.packets.size(); ++i) {
        if (i + 1 < group.packets.size()) {
            // Neighbours should differ by exactly 1; 7 followed by 9 gives 2 and reveals a hole.
            if (distance(group.packets[i].sequence, group.packets[i + 1].sequence) > 1)
                a.damaged = true;
            // A marker ends the access unit, so one before the last packet means the group is
            // inconsistent.
            if (group.packets[i].marker) a.damaged = true;
        }
    }
    // 5, 6: depacketise.
    for (const auto& p : group.packets) {
        auto r = codec_ == PayloadCodec::Hevc ? a.hevc(p.payload) : a.h264(p.payload);
        // One bad packet does not stop the loop, so units from the others are still delivered.
        if (!r) a.damaged = true;
    }
    // A fragment still open after the last packet lacks its end and counts as lost.
    a.drop_fragment();

    // 7, 8: the SSRC's sequence and the last DON.
    SsrcState& after = state_for(group.ssrc);
    if (group.marker && !group.packets.empty())
        after.last = group.packets.back().sequence;
    else if (!group.marker)
        after.last.reset();
    if (a.first_don) last_don_ = a.first_don;

    AssembledGroup out;
    out.nal_units = std::move(a.units);
    out.first_don = a.first_don;
    out.ssrc = group.ssrc;
    out.group_key = group.group_key;
    for (const auto& u : out.nal_units) {
        if (codec_ == PayloadCodec::H264) {
            // The low five bits hold the H.264 unit type, and 5 is an IDR slice: 0x65 & 0x1F = 5.
            if ((u[0] & 0x1F) == 5) out.keyframe = true;
        } else {
            // HEVC keeps the type in bits 1 to 6. A first byte of 0x26 gives 19, an IDR picture,
            // within the random-access range 16 to 21.
            const unsigned t = (u[0] >> 1) & 0x3F;
            if (t >= 16 && t <= 21) out.keyframe = true;
        }
    }
    out.incomplete = !group.marker || a.damaged || a.fragment_lost;
    out.gap_before = gap_before;
    return out;
}

// Looks for the lowest run of consecutive SSRCs, one per tile, whose counts reach the minimum and
// which are not excluded. For three tiles, candidates 5, 7, 8, 9 give 7, 8, 9: the jump from 5 to
// 7 restarts the run. Zero tiles gives nullopt.
std::optional<std::vector<std::uint32_t>> find_adoption_run(
    std::span<const std::pair<std::uint32_t, std::uint64_t>> counts, std::uint32_t tiles,
    std::uint64_t minimum, std::span<const std::uint32_t> excluded) {
    if (tiles == 0) return std::nullopt;
    std::vector<std::uint32_t> ssrcs;
    for (const auto& [ssrc, n] : counts)
        if (n >= minimum && !contains(excluded, ssrc)) ssrcs.push_back(ssrc);
    std::sort(ssrcs.begin(), ssrcs.end());
    std::vector<std::uint32_t> run;
    for (const auto s : ssrcs) {
        if (run.empty() || s - run.back() > 1) run.clear();
        run.push_back(s);
        if (run.size() >= tiles) return run;
    }
    return std::nullopt;
}

}  // namespace apple_media::reorder
