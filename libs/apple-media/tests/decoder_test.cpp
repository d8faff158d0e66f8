/*
 * Checks that pps_id decodes the Exp-Golomb id behind the two header bytes, and that
 * PresentedQueue keeps a bounded number of entries and empties itself when drained.
 */
#include <gtest/gtest.h>

#include "apple_media/decoder.hpp"
#include "support.hpp"

using namespace apple_media::decoder;
using media_test::hex;

TEST(PpsId, ExpGolombIds) {
    // 0xc1 starts with a 1 bit, the code for 0. Below, 0x60 starts with 011, which is 3 - 1 = 2.
    EXPECT_EQ(pps_id(hex("4401c1")), 0u);
    EXPECT_EQ(pps_id(hex("440160")), 2u);
    EXPECT_EQ(pps_id(hex("4401")), std::nullopt);
    // The emulation-prevention byte goes; 16 zeros, the 1, 16 zero bits.
    EXPECT_EQ(pps_id(hex("4401 0000 03 80 0000")), 65535u);
    // A code that runs past the collected bytes, or 33 leading zeros.
    EXPECT_EQ(pps_id(hex("4401 00 01")), std::nullopt);
    EXPECT_EQ(pps_id(hex("4401 00000000 00 ff")), std::nullopt);
    EXPECT_EQ(pps_id(hex("4401 000000")), std::nullopt);
}

TEST(PresentedQueue, KeepsTheNewest256OldestFirst) {
    PresentedQueue q;
    for (unsigned i = 0; i < 257; ++i)
        q.push(static_cast<std::uint8_t>(i % 3), static_cast<std::uint16_t>(i));
    std::vector<PresentedUnit> out = {{9, 9}};
    q.drain_into(out);
    // One entry was there before and 256 are appended; the push with donl 0 was dropped.
    ASSERT_EQ(out.size(), 257u);
    EXPECT_EQ(out[0], (PresentedUnit{9, 9}));
    EXPECT_EQ(out[1].donl, 1u);
    EXPECT_EQ(out.back().donl, 256u);
    std::vector<PresentedUnit> again;
    q.drain_into(again);
    EXPECT_TRUE(again.empty());
}
