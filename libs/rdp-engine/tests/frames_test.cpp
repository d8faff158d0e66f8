// Ending Graphics Pipeline frames: acknowledgements held while the
// compositor is backed up, sent in order once a frame ends again.

#include <gtest/gtest.h>

#include <deque>

#include "egfx/frames.hpp"

namespace {

namespace cx = rdp_engine::compositor;
using rdp_engine::egfx::FrameAcknowledgements;
using Ack = rdp_engine::outbound::record::FrameAcknowledge;
using Acks = std::vector<Ack>;

using EndFrame = runtime::Result<std::optional<std::uint32_t>, cx::CompositorError>;

// A frame that ended. An empty depth is still a success; the compositor just has no figure to
// give.
EndFrame depth(std::optional<std::uint32_t> d) {
    return d;
}
// The one error that makes FrameAcknowledgements hold a frame instead of failing, as long as there
// is room.
EndFrame backlog() {
    return runtime::Err{cx::CompositorError{cx::Backlog{64, 4096}}};
}
// An error that is not a backlog. Its text is checked later to show that it reaches the caller
// unchanged.
EndFrame unavailable() {
    return runtime::Err{cx::CompositorError{cx::Unavailable{"the device was lost"}}};
}

// Answers end_frame from a list; everything else succeeds.
class ScriptedCompositor final : public cx::SurfaceCompositor {
  public:
    // Each end_frame call uses up one answer, and front() on an empty deque is undefined, so a
    // test must queue one for every call it causes.
    std::deque<EndFrame> answers;
    std::vector<std::uint32_t> ended;

    cx::Status reset(std::uint32_t, std::uint32_t) override { return {}; }
    cx::Status create_surface(std::uint16_t, std::uint16_t, std::uint16_t) override { return {}; }
    void delete_surface(std::uint16_t) override {}
    void map_to_output(std::uint16_t, std::uint32_t, std::uint32_t) override {}
    void write_bgra(std::uint16_t, cx::SurfaceRect, std::span<const std::uint8_t>,
                    std::size_t) override {}
    void solid_fill(std::uint16_t, std::uint32_t, std::span<const cx::SurfaceRect>) override {}
    void surface_to_surface(std::uint16_t, std::uint16_t,
                            std::span<const cx::SurfaceCopy>) override {}
    void surface_to_cache(std::uint16_t, cx::SurfaceRect, std::uint16_t) override {}
    void cache_to_surface(std::uint16_t, std::uint16_t, std::span<const cx::SurfaceCopy>) override {
    }
    void evict_cache_entry(std::uint16_t) override {}
    EndFrame end_frame(std::uint32_t frame) override {
        // Recorded before the answer is known, so refused attempts are listed too and a retried
        // frame appears once per attempt.
        ended.push_back(frame);
        EndFrame next = std::move(answers.front());
        answers.pop_front();
        return next;
    }
    bool supports_avc() override { return false; }
    cx::Status write_avc(std::uint16_t, const cx::AvcUpdate&) override { return {}; }
};

struct Fixture {
    Fixture() {
        auto owned = std::make_unique<ScriptedCompositor>();
        // The raw pointer is taken before ownership moves to the holder. It stays usable while the
        // holder keeps this compositor.
        compositor = owned.get();
        holder->compositor = std::move(owned);
    }
    // The caller takes the holder's mutex and passes the compositor in. retry() gets neither, and
    // the tests call it without the lock.
    rdp_engine::egfx::EndFrameResult end(std::uint32_t id, std::uint32_t decoded) {
        std::lock_guard lock(holder->mutex);
        return frames.end_frame(*holder->compositor, id, decoded);
    }
    std::shared_ptr<rdp_engine::CompositorHolder> holder =
        std::make_shared<rdp_engine::CompositorHolder>();
    ScriptedCompositor* compositor = nullptr;
    // Must be declared after holder, since members are initialised in order and this one is built
    // from it.
    FrameAcknowledgements frames{holder};
};

TEST(FrameAcknowledgements, AFrameThatEndsIsAcknowledgedAtOnce) {
    Fixture f;
    f.compositor->answers = {depth(3), depth(std::nullopt)};
    // The fields are depth, frame id and decoded count, so depth 3 for frame 10 with one decoded
    // gives {3, 10, 1}.
    EXPECT_EQ(*f.end(10, 1), (Acks{{3, 10, 1}}));
    // No depth from the compositor is reported as unavailable (0).
    EXPECT_EQ(*f.end(11, 2), (Acks{{0, 11, 2}}));
    EXPECT_FALSE(f.frames.holding());
    // Both answers are used up by now, so this also relies on retry() not asking the compositor
    // when nothing is held.
    EXPECT_TRUE(f.frames.retry()->empty());
}

TEST(FrameAcknowledgements, ABackedUpCompositorHoldsAcknowledgementsUntilAFrameEnds) {
    // Released by a retry.
    {
        Fixture f;
        f.compositor->answers = {backlog(), backlog(), depth(1)};
        EXPECT_TRUE(f.end(20, 5)->empty());
        EXPECT_TRUE(f.frames.holding());
        // Holding a frame also leaves something to take from held(), apart from the state that
        // holding() reports.
        EXPECT_TRUE(f.frames.held().try_take());
        // The second backlog keeps frame 20 held, and an empty list is a success rather than an
        // error.
        EXPECT_TRUE(f.frames.retry()->empty());
        EXPECT_TRUE(f.frames.holding());
        EXPECT_EQ(*f.frames.retry(), (Acks{{1, 20, 5}}));
        EXPECT_FALSE(f.frames.holding());
        // One attempt from end() and two from retry(), all for the same frame.
        EXPECT_EQ(f.compositor->ended, (std::vector<std::uint32_t>{20, 20, 20}));
    }
    // Released by the host's next frame: the held one goes first.
    {
        Fixture f;
        f.compositor->answers = {backlog(), backlog(), depth(2)};
        EXPECT_TRUE(f.end(30, 1)->empty());
        EXPECT_TRUE(f.end(31, 2)->empty());
        // One answer serves this call, so a single success releases all three frames, oldest
        // first, and each carries its depth of 2.
        EXPECT_EQ(*f.end(32, 3), (Acks{{2, 30, 1}, {2, 31, 2}, {2, 32, 3}}));
    }
}

TEST(FrameAcknowledgements, OtherErrorsAndAHostThatDoesNotPauseFail) {
    Fixture f;
    f.compositor->answers = {backlog(), unavailable()};
    EXPECT_TRUE(f.end(1, 1)->empty());
    auto failed = f.frames.retry();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the device was lost");
    // A failed retry drops what was held, so frame 1 is not tried again.
    EXPECT_FALSE(f.frames.holding());

    // Queues one answer more than the limit: one for each frame that may be held and one for the
    // frame beyond it.
    for (std::size_t i = 0; i <= rdp_engine::egfx::kMaxHeldFrames; ++i)
        f.compositor->answers.push_back(backlog());
    for (std::uint32_t i = 0; i < rdp_engine::egfx::kMaxHeldFrames; ++i)
        EXPECT_TRUE(f.end(i, i)) << i;
    // With the limit reached, the backlog is returned as an error instead of being held, and the
    // frames held so far are dropped as well.
    auto too_many = f.end(999, 999);
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().is_backlog());
    EXPECT_FALSE(f.frames.holding());
}

}  // namespace
