#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "session_core/buffer.hpp"
#include "session_core/error.hpp"

using session_core::buffer::BufferError;
using session_core::buffer::FixedIoBuffer;

namespace {

std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<std::uint8_t> readable(const FixedIoBuffer& b) {
    return {b.readable().begin(), b.readable().end()};
}

}  // namespace

TEST(FixedIoBuffer, StartsZeroedAndEmpty) {
    FixedIoBuffer b(16);
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_TRUE(b.empty());
    auto tail = b.writable(0);
    ASSERT_EQ(tail.size(), 16u);
    for (auto byte : tail) EXPECT_EQ(byte, 0);
}

TEST(FixedIoBuffer, ZeroCapacityStopsTheProgram) {
    EXPECT_DEATH(FixedIoBuffer(0), "I/O buffer capacity must be non-zero");
}

TEST(FixedIoBuffer, AppendCompactsOnlyWhenTheTailIsTooShort) {
    FixedIoBuffer b(8);
    ASSERT_TRUE(b.append(iota_bytes(6, 1)));
    ASSERT_TRUE(b.consume(4));
    EXPECT_EQ(b.start(), 4u);
    // One byte fits the tail of 2: no move.
    ASSERT_TRUE(b.append(std::array<std::uint8_t, 1>{7}));
    EXPECT_EQ(b.start(), 4u);
    EXPECT_EQ(b.end(), 7u);
    ASSERT_TRUE(b.consume(1));
    // Five bytes do not fit the tail of 1: the two unread bytes move to the front.
    ASSERT_TRUE(b.append(iota_bytes(5, 20)));
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.end(), 7u);
    EXPECT_EQ(readable(b), (std::vector<std::uint8_t>{6, 7, 20, 21, 22, 23, 24}));
}

TEST(FixedIoBuffer, PartEdgeCaseCompactionMakesRoom) {
    FixedIoBuffer b(8);
    ASSERT_TRUE(b.append(iota_bytes(6, 1)));
    ASSERT_TRUE(b.consume(4));
    ASSERT_TRUE(b.append(iota_bytes(5, 10)));
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.end(), 7u);
    EXPECT_EQ(readable(b), (std::vector<std::uint8_t>{5, 6, 10, 11, 12, 13, 14}));
}

TEST(FixedIoBuffer, AppendIsAllOrNothing) {
    FixedIoBuffer b(8);
    ASSERT_TRUE(b.append(iota_bytes(6, 1)));
    auto full = b.append(iota_bytes(3, 50));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), BufferError::Full);
    EXPECT_EQ(readable(b), iota_bytes(6, 1));

    // Also with unread bytes after the front: a failed append moves nothing.
    ASSERT_TRUE(b.consume(1));
    ASSERT_FALSE(b.append(iota_bytes(4, 50)));
    EXPECT_EQ(b.start(), 1u);
    EXPECT_EQ(b.end(), 6u);
    EXPECT_EQ(readable(b), iota_bytes(5, 2));
    // Exactly the free room fits.
    ASSERT_TRUE(b.append(iota_bytes(3, 50)));
    EXPECT_EQ(b.len(), 8u);
    EXPECT_EQ(b.append(std::array<std::uint8_t, 1>{0}).error(), BufferError::Full);
    ASSERT_TRUE(b.append({}));
}

TEST(FixedIoBuffer, ConsumingToEmptyResetsTheMarks) {
    FixedIoBuffer b(8);
    ASSERT_TRUE(b.append(iota_bytes(5, 1)));
    ASSERT_TRUE(b.consume(2));
    ASSERT_TRUE(b.consume(3));
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.end(), 0u);
    EXPECT_EQ(b.writable(0).size(), 8u);
}

TEST(FixedIoBuffer, WritableCompactsOnlyBelowTheMinimum) {
    FixedIoBuffer b(16);
    ASSERT_TRUE(b.append(iota_bytes(6, 1)));
    // start = 0 and a tail of 10: the tail as it is, even below the minimum.
    auto tail = b.writable(16);
    EXPECT_EQ(tail.size(), 10u);
    EXPECT_EQ(tail.data(), b.readable().data() + 6);

    ASSERT_TRUE(b.consume(4));
    EXPECT_EQ(b.writable(10).size(), 10u);
    EXPECT_EQ(b.start(), 4u);  // enough room: no move
    auto compacted = b.writable(11);
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(compacted.size(), 14u);
    EXPECT_EQ(readable(b), (std::vector<std::uint8_t>{5, 6}));

    // Receive into the tail, then commit what arrived.
    compacted[0] = 9;
    ASSERT_TRUE(b.commit(1));
    EXPECT_EQ(readable(b), (std::vector<std::uint8_t>{5, 6, 9}));
}

// A reader that takes a few bytes at a time from a buffer kept full moves
// no more bytes than it consumes, however the reads and the consumption
// interleave; and it is always left room to read into once it has consumed
// what stands before the unread bytes.
TEST(FixedIoBuffer, ReadTailMovesNoMoreThanWasConsumed) {
    for (std::size_t step : {1u, 4u, 20u, 1000u}) {
        FixedIoBuffer b(4096);
        ASSERT_TRUE(b.append(std::vector<std::uint8_t>(4096, 7)));
        std::uint64_t consumed = 0;
        std::uint64_t moved = 0;
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(b.consume(std::min(step, b.len())));
            consumed += step;
            const std::size_t start = b.start();
            const std::size_t unread = b.len();
            auto tail = b.read_tail(1024);
            if (start > 0 && b.start() == 0) moved += unread;
            if (b.start() > 0) {
                EXPECT_LT(b.start(), b.len()) << "room left unused";
            }
            std::fill(tail.begin(), tail.end(), std::uint8_t{7});
            ASSERT_TRUE(b.commit(tail.size()));
        }
        EXPECT_LE(moved, consumed) << "step " << step;
        EXPECT_GT(moved, 0u) << "step " << step;
    }
    // A short tail after a large consumed front: compacted at once.
    FixedIoBuffer b(16);
    ASSERT_TRUE(b.append(iota_bytes(16, 1)));
    ASSERT_TRUE(b.consume(12));
    EXPECT_EQ(b.read_tail(8).size(), 12u);
    EXPECT_EQ(readable(b), (std::vector<std::uint8_t>{13, 14, 15, 16}));
}

TEST(FixedIoBuffer, CommitAndConsumeBeyondTheLimitsAreReported) {
    FixedIoBuffer b(4);
    ASSERT_TRUE(b.commit(3));
    EXPECT_EQ(b.commit(2).error(), BufferError::CommitBeyondTail);
    EXPECT_EQ(b.end(), 3u);
    EXPECT_EQ(b.consume(4).error(), BufferError::ConsumeBeyondData);
    EXPECT_EQ(b.start(), 0u);
    ASSERT_TRUE(b.commit(1));
    ASSERT_TRUE(b.commit(0));
    EXPECT_EQ(b.commit(1).error(), BufferError::CommitBeyondTail);
}

TEST(FixedIoBuffer, ErrorsConvertToSessionErrors) {
    using session_core::error::SessionError;
    using session_core::error::SessionErrorKind;
    struct Case {
        BufferError error;
        SessionErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {BufferError::Full, SessionErrorKind::InputBackpressure, "fixed I/O buffer is full"},
        {BufferError::CommitBeyondTail, SessionErrorKind::Protocol,
         "attempted to commit more bytes than writable capacity"},
        {BufferError::ConsumeBeyondData, SessionErrorKind::Protocol,
         "attempted to consume more bytes than are readable"},
    };
    for (const auto& c : cases) {
        const SessionError e = SessionError::from(c.error);
        EXPECT_EQ(e.kind, c.kind) << c.message;
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.message, session_core::buffer::to_string(c.error));
        EXPECT_FALSE(e.hint.has_value());
        EXPECT_FALSE(e.show_detail);
    }
}
