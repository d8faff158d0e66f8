// Packet sequences through the reorder buffer and the assembly: order,
// reordering, loss, duplicates, wraps, limits and timeouts.

#include <gtest/gtest.h>

#include <cstring>

#include "apple_media/reorder.hpp"
#include "support.hpp"

using namespace apple_media;
using namespace apple_media::reorder;
using media_test::Bytes;
using media_test::hex;

namespace {

// HEVC payloads with a DONL: a single unit of type `type`, fragments.
Bytes single(std::uint8_t type, std::uint16_t don, Bytes body = {0xAA}) {
    // The HEVC type sits above the lowest bit of the first header byte, and the second byte 1
    // means layer 0 with the lowest temporal id. The DON follows in big-endian order, so single(1,
    // 41) is 02 01 00 29 aa.
    Bytes p = {static_cast<std::uint8_t>(type << 1), 1, static_cast<std::uint8_t>(don >> 8),
               static_cast<std::uint8_t>(don)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
// Payload type 49 marks a fragment. The third byte holds the start bit, the end bit and the real
// unit type in the low six bits. Each fragment built here carries the DON, middle and last ones
// included.
Bytes fragment(bool start, bool end, std::uint8_t type, std::uint16_t don, Bytes body) {
    Bytes p = {49 << 1, 1, static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type),
               static_cast<std::uint8_t>(don >> 8), static_cast<std::uint8_t>(don)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The arguments of one push. Packets with the same SSRC and key form a group, the marker closes
// it, and `at` is the arrival time in milliseconds.
struct Packet {
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::uint32_t key;
    bool marker;
    Bytes payload;
    std::uint64_t at = 0;
};

// Polls until nothing is ready after each push, so a group closed by its marker leaves before the
// next packet arrives. The last loop polls at drain_at to collect groups that can only leave by
// timeout. Groups are returned in release order.
std::vector<AssembledGroup> run(ReorderBuffer& rb, const std::vector<Packet>& packets,
                                std::uint64_t drain_at) {
    std::vector<AssembledGroup> out;
    for (const auto& p : packets) {
        // Duplicates and late packets must be accepted here too: the buffer drops them without an
        // error.
        EXPECT_TRUE(rb.push(p.ssrc, p.seq, p.key, p.marker, p.payload, p.at));
        while (auto g = rb.poll(p.at)) out.push_back(std::move(*g));
    }
    while (auto g = rb.poll(drain_at)) out.push_back(std::move(*g));
    return out;
}

struct Want {
    std::uint32_t key;
    std::size_t units;
    bool incomplete;
    bool gap;
};

}  // namespace

TEST(ReorderSequences, Table) {
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Want> want;
    };
    // The cases turn on three results. Units that can be rebuilt are still delivered from a
    // damaged group: a lost middle fragment leaves one unit, an end without a start leaves none. A
    // group is incomplete if its marker is not on its highest sequence number, as with 11 followed
    // by a marked 10. A gap concerns the space between groups: 12 after 10 sets it, 2 after a
    // wrapped 1 does not. In the aggregation, the second unit claims five bytes where two remain,
    // so one unit survives.
    const Bytes body(100, 7);
    const std::vector<Case> cases = {
        {"in order",
         {{1, 10, 100, true, single(1, 1)}, {1, 11, 200, true, single(1, 2)}},
         {{100, 1, false, false}, {200, 1, false, false}}},
        {"fragments in order",
         {{1, 5, 100, false, fragment(true, false, 19, 1, body)},
          {1, 6, 100, false, fragment(false, false, 19, 1, body)},
          {1, 7, 100, true, fragment(false, true, 19, 1, body)}},
         {{100, 1, false, false}}},
        {"fragments reordered within the group",
         {{1, 7, 100, true, fragment(false, true, 19, 1, body)},
          {1, 5, 100, false, fragment(true, false, 19, 1, body)},
          {1, 6, 100, false, fragment(false, false, 19, 1, body)}},
         // The marker closes the group at once; the late fragments then
         // belong to an assembled group and are dropped.
         {{100, 0, true, false}}},
        {"middle fragment lost",
         {{1, 5, 100, false, fragment(true, false, 19, 1, body)},
          {1, 7, 100, true, fragment(false, true, 19, 1, body)}},
         {{100, 1, true, false}}},
        {"end without start",
         {{1, 7, 100, true, fragment(false, true, 19, 1, body)}},
         {{100, 0, true, false}}},
        {"marker on a middle packet",
         {{1, 11, 100, false, single(1, 1)}, {1, 10, 100, true, single(1, 1)}},
         {{100, 2, true, false}}},
        {"duplicate packet",
         {{1, 10, 100, false, single(1, 1)},
          {1, 10, 100, false, single(1, 1)},
          {1, 11, 100, true, single(1, 1)}},
         {{100, 2, false, false}}},
        {"a lost group gives a gap",
         {{1, 10, 100, true, single(1, 1)}, {1, 12, 300, true, single(1, 3)}},
         {{100, 1, false, false}, {300, 1, false, true}}},
        {"wrapped sequence numbers",
         {{1, 65534, 100, false, single(1, 1)},
          {1, 65535, 100, false, single(1, 1)},
          {1, 0, 100, false, single(1, 1)},
          {1, 1, 100, true, single(1, 1)},
          {1, 2, 200, true, single(1, 2)}},
         {{100, 4, false, false}, {200, 1, false, false}}},
        {"timed out without marker", {{1, 10, 100, false, single(1, 1)}}, {{100, 1, true, false}}},
        {"aggregation with a short last unit",
         {{1, 10, 100, true, hex("6001 0001 0003 020101 0005 0201")}},
         {{100, 1, true, false}}},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, since remembered keys and the last sequence number would
        // otherwise carry over.
        ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
        // Packets in the table arrive at time 0, so draining at 1000 is well past the 200 ms
        // timeout.
        const auto got = run(rb, c.packets, 1000);
        // Must stop here on a mismatch, because the loop indexes both vectors with the same i.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].group_key, c.want[i].key) << c.name << " #" << i;
            EXPECT_EQ(got[i].nal_units.size(), c.want[i].units) << c.name << " #" << i;
            EXPECT_EQ(got[i].incomplete, c.want[i].incomplete) << c.name << " #" << i;
            EXPECT_EQ(got[i].gap_before, c.want[i].gap) << c.name << " #" << i;
        }
    }
}

TEST(ReorderSequences, FragmentsAreJoinedAndKeyframesMarked) {
    ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
    const auto got = run(rb,
                         {{1, 5, 100, false, single(32, 7, {1, 2})},
                          {1, 6, 100, false, fragment(true, false, 19, 7, {3, 4})},
                          {1, 7, 100, true, fragment(false, true, 19, 7, {5})}},
                         0);
    ASSERT_EQ(got.size(), 1u);
    // The DON is removed from the output. Type 32 gives header byte 64, and the fragments of type
    // 19 get a rebuilt header, 19 << 1 = 38, followed by both bodies. Type 19 is an IDR picture,
    // which makes the group a keyframe.
    EXPECT_EQ(got[0].nal_units, (std::vector<Bytes>{{64, 1, 1, 2}, {38, 1, 3, 4, 5}}));
    EXPECT_TRUE(got[0].keyframe);
    EXPECT_EQ(got[0].first_don, 7);
    EXPECT_EQ(rb.last_don(), 7);
}

TEST(ReorderSequences, DecodingOrderAcrossTiles) {
    // Without a DON yet: sequence distance against the SSRC's last.
    {
        ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
        ASSERT_TRUE(rb.push(1, 99, 50, true, hex("0000"), 0));  // unparseable: no DON
        // The packet is accepted and its group released all the same, which leaves 99 as the last
        // sequence number of this SSRC without setting a DON.
        ASSERT_TRUE(rb.poll(0));
        ASSERT_TRUE(rb.push(1, 120, 70, true, hex("00"), 0));
        ASSERT_TRUE(rb.push(1, 100, 60, true, hex("00"), 0));
        // Sequence 100 is one step from 99 and 120 is twenty-one, so group 60 goes first although
        // it arrived second.
        EXPECT_EQ(rb.poll(0)->group_key, 60u);
        EXPECT_EQ(rb.poll(0)->group_key, 70u);
    }
    // With a last DON of 41: DON 42 before 43, whatever the sequence.
    {
        ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
        // Released on its own so that 41 becomes the last DON before the two competing groups
        // arrive.
        ASSERT_TRUE(rb.push(9, 1, 1, true, single(1, 41), 0));
        ASSERT_TRUE(rb.poll(0));
        ASSERT_TRUE(rb.push(1, 10, 100, true, single(1, 43), 0));
        // The same key on another SSRC is a separate group, so two groups with key 100 are open at
        // once.
        ASSERT_TRUE(rb.push(2, 500, 100, true, single(1, 42), 0));
        EXPECT_EQ(rb.poll(0)->ssrc, 2u);
        EXPECT_EQ(rb.poll(0)->ssrc, 1u);
    }
}

TEST(ReorderSequences, TimeoutsConsumedKeysAndTheGroupLimit) {
    ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
    ASSERT_TRUE(rb.push(1, 10, 100, false, single(1, 1), 1000));
    // A group without a marker is released once it is 200 ms old: 199 ms is too early, 200 is
    // enough.
    EXPECT_FALSE(rb.poll(1199));
    auto timed_out = rb.poll(1200);
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE(timed_out->incomplete);
    // A late packet of that group is dropped while its key is remembered...
    ASSERT_TRUE(rb.push(1, 11, 100, true, single(1, 1), 1300));
    // The push reported success, yet it opened no group.
    EXPECT_EQ(rb.open_groups(), 0u);
    // ...which ends at the first assembly 2000 ms after it.
    ASSERT_TRUE(rb.push(1, 20, 200, true, single(1, 2), 3200));
    // This assembly at 3200 comes exactly 2000 ms after key 100 was released at 1200, and that is
    // when the key is forgotten. Without it the packet below would still be dropped.
    ASSERT_TRUE(rb.poll(3200));
    ASSERT_TRUE(rb.push(1, 12, 100, true, single(1, 1), 3300));
    // A marked group counts as open until it is polled.
    EXPECT_EQ(rb.open_groups(), 1u);

    ReorderBuffer full(MediaLimits{}, PayloadCodec::Hevc);
    // Fills the buffer with 32 groups that have no marker. They start at 10 to 41, so at time 50
    // the oldest is 40 ms old and cannot have timed out; only the limit can push it out.
    for (std::uint32_t k = 0; k < 32; ++k)
        ASSERT_TRUE(full.push(1, static_cast<std::uint16_t>(k), k, false, single(1, 1), 10 + k));
    ASSERT_TRUE(full.push(2, 0, 999, true, single(1, 9), 50));
    // The earliest group overall was pushed out and comes before the
    // complete one.
    auto first = full.poll(50);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->group_key, 0u);
    EXPECT_TRUE(first->incomplete);
    EXPECT_EQ(full.poll(50)->group_key, 999u);
}

TEST(ReorderSequences, Limits) {
    MediaLimits limits;
    limits.max_group_packets = 3;
    limits.max_access_unit_bytes = 64;
    ReorderBuffer rb(limits, PayloadCodec::Hevc);
    // One byte above the largest accepted payload, 9216.
    EXPECT_EQ(rb.push(1, 1, 1, false, Bytes(9217, 0), 0).error(),
              MediaError::limit_exceeded("rtp payload"));
    ASSERT_TRUE(rb.push(1, 1, 1, false, Bytes(30, 0), 0));
    ASSERT_TRUE(rb.push(1, 2, 1, false, Bytes(30, 0), 0));
    // 30 + 30 + 30 = 90 exceeds 64. The group survives the refusal: sequence 3 is accepted next
    // with a single byte, for a total of 61.
    EXPECT_EQ(rb.push(1, 3, 1, false, Bytes(30, 0), 0).error(),
              MediaError::limit_exceeded("access unit bytes"));
    ASSERT_TRUE(rb.push(1, 3, 1, false, Bytes(1, 0), 0));
    EXPECT_EQ(rb.push(1, 4, 1, false, Bytes(1, 0), 0).error(),
              MediaError::limit_exceeded("packets per group"));

    // 257 single units keep the first 256.
    ReorderBuffer many(MediaLimits{}, PayloadCodec::Hevc);
    // The marker is on the last packet, so the group closes by itself and the missing 257th unit
    // is the reason it is incomplete. With default limits a group must take all 257 packets.
    for (std::uint16_t s = 0; s < 257; ++s)
        ASSERT_TRUE(many.push(1, s, 1, s == 256, single(1, 1), 0));
    auto g = many.poll(0);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->nal_units.size(), 256u);
    EXPECT_TRUE(g->incomplete);
}

TEST(ReorderSequences, H264ConfigAndContinuity) {
    const Bytes sps = hex("674d40"), pps = hex("68ee");
    // The fixed part of an avc1 entry: 8 bytes of box header and 78 of fields, left at zero here.
    // Child boxes start after it.
    Bytes entry(86, 0);
    Bytes avcc = hex("0000001a 61766343 01 64001f ff e1 0003 674d40 01 0002 68ee");
    // Box sizes include their own header: 24 for this avcC box and 86 + 24 = 110 for the entry.
    // Writing just the low byte works while a size stays below 256.
    avcc[3] = static_cast<std::uint8_t>(avcc.size());
    entry.insert(entry.end(), avcc.begin(), avcc.end());
    entry[3] = static_cast<std::uint8_t>(entry.size());
    std::memcpy(entry.data() + 4, "avc1", 4);
    // Type 18 is the configuration packet: one type byte and three more before the sample entry.
    Bytes config = {18, 0, 0, 0};
    config.insert(config.end(), entry.begin(), entry.end());
    ReorderBuffer rb(MediaLimits{}, PayloadCodec::H264);
    ASSERT_TRUE(rb.push(3, 100, 5, false, config, 0));
    ASSERT_TRUE(rb.push(3, 101, 5, true, hex("65 0005 8899"), 0));
    auto g = rb.poll(0);
    ASSERT_TRUE(g);
    // The configuration packet contributes its parameter sets ahead of the slice, and the slice
    // loses the two DON bytes that follow its NAL header.
    EXPECT_EQ(g->nal_units, (std::vector<Bytes>{sps, pps, hex("658899")}));
    EXPECT_TRUE(g->keyframe);
    EXPECT_FALSE(g->incomplete);
    EXPECT_EQ(g->first_don, 5);

    // Continuity: 105 follows 104; a configuration packet noted between
    // groups keeps it.
    ASSERT_TRUE(rb.push(3, 102, 6, false, hex("41 0006 00"), 0));
    ASSERT_TRUE(rb.push(3, 104, 6, true, hex("41 0006 00"), 0));
    ASSERT_TRUE(rb.poll(0)->incomplete);  // hole at 103
    rb.note_consumed(3, 105);
    ASSERT_TRUE(rb.push(3, 106, 7, true, hex("41 0007 00"), 0));
    // Without the note, 105 would count as lost between 104 and 106.
    EXPECT_FALSE(rb.poll(0)->gap_before);
    rb.note_consumed(3, 110);  // not the successor: no change
    ASSERT_TRUE(rb.push(3, 108, 8, true, hex("41 0008 00"), 0));
    // The last sequence number is still 106, so the absent 107 makes a gap.
    EXPECT_TRUE(rb.poll(0)->gap_before);
}

TEST(ReorderSequences, RetainAndAdoptionRuns) {
    ReorderBuffer rb(MediaLimits{}, PayloadCodec::Hevc);
    ASSERT_TRUE(rb.push(1, 1, 1, false, single(1, 1), 0));
    ASSERT_TRUE(rb.push(2, 1, 1, false, single(1, 1), 0));
    const std::uint32_t keep[] = {2};
    rb.retain_ssrcs(keep);
    EXPECT_EQ(rb.open_groups(), 1u);
    // An empty list keeps nothing; it does not mean "no filter".
    rb.retain_ssrcs({});
    EXPECT_EQ(rb.open_groups(), 0u);

    // Pairs of SSRC and packet count. A run needs the requested number of consecutive SSRCs, each
    // with at least five packets: 10, 11 and 12 qualify, 13 has four and 9 is absent. For two
    // SSRCs the lowest run wins, 7 and 8 before 10 and 11.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> counts = {{7, 5},  {8, 9},  {10, 5},
                                                                         {11, 6}, {12, 5}, {13, 4}};
    EXPECT_EQ(find_adoption_run(counts, 3, 5, {}), (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_EQ(find_adoption_run(counts, 2, 5, {}), (std::vector<std::uint32_t>{7, 8}));
    const std::uint32_t eleven[] = {11};
    // Excluding 11 splits the one run of three, so nothing is found.
    EXPECT_EQ(find_adoption_run(counts, 3, 5, eleven), std::nullopt);
    // A run of length zero gives no result rather than an empty vector.
    EXPECT_EQ(find_adoption_run(counts, 0, 5, {}), std::nullopt);
    EXPECT_EQ(find_adoption_run(counts, 4, 5, {}), std::nullopt);
}
