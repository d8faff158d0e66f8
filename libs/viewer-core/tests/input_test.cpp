/*
 * Exercises the gate and sender pair against a sink that records its calls. Each test makes its
 * own connection, sends through one end and then inspects what the sink received, what result came
 * back, or whether the connection still holds the sink.
 */
#include "viewer_core/input.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace viewer_core::input {
namespace {

// Records what reaches it and answers with a chosen result.
class RecordingSink final : public InputSink {
  public:
    std::vector<Motion> motions;
    std::vector<InputEvent> events;
    // While this is empty, both calls succeed; otherwise both return this error. The event is
    // recorded either way.
    std::optional<InputError> answer;
    // Set by the destructor, so the flag must outlive the sink.
    bool* released = nullptr;

    ~RecordingSink() override {
        if (released) *released = true;
    }
    InputResult motion(const Motion& m) override {
        motions.push_back(m);
        return reply();
    }
    InputResult event(const InputEvent& e) override {
        events.push_back(e);
        return reply();
    }

  private:
    InputResult reply() const {
        if (answer) return runtime::Err{*answer};
        return {};
    }
};

const InputEvent kKey = KeyInput{key::Key::KeyA, true, false, U'a'};

TEST(InputGate, SendsWithoutASinkAnswerNotConnected) {
    auto [gate, sender] = input_gate();
    EXPECT_EQ(sender.send(kKey).error(), InputError::NotConnected);
    EXPECT_EQ(sender.send_motion(Motion{1, 2, 0}).error(), InputError::NotConnected);

    // A connection that was opened and closed again must answer just like one that never had a
    // sink.
    auto sink = std::make_shared<RecordingSink>();
    gate.open(sink);
    gate.close();
    EXPECT_EQ(sender.send(kKey).error(), InputError::NotConnected);
    // Unlike the direct `send_motion` call above, this wraps the motion in an `InputEvent` and so
    // also covers the forwarding inside `send`.
    EXPECT_EQ(sender.send(Motion{1, 2, 0}).error(), InputError::NotConnected);
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(sink->motions.empty());
    // The count falls from 2 to 1, leaving only this test's own pointer.
    EXPECT_EQ(sink.use_count(), 1);  // closing released it
}

TEST(InputGate, MotionTakesItsOwnRoute) {
    auto [gate, sender] = input_gate();
    auto sink = std::make_shared<RecordingSink>();
    gate.open(sink);
    // One event of each alternative of the variant, so a new alternative needs a row here and a
    // new count below.
    const std::vector<InputEvent> events = {
        kKey,
        Text{U'\u00e9'},
        Motion{10.5, 20, 1},
        Button{3, 4, 1, 1, 4, true},
        Scroll{0, -2.5, 0, -0.25, 4, 0, true, false},
        Gesture{0, 1, 0, 0.1},
        ReleaseAll{},
    };
    for (const auto& e : events) EXPECT_TRUE(sender.send(e).is_ok());
    ASSERT_EQ(sink->motions.size(), 1u);
    EXPECT_EQ(sink->motions[0], (Motion{10.5, 20, 1}));
    // Seven events were sent and the one motion went to `motions`, which leaves six here.
    ASSERT_EQ(sink->events.size(), 6u);
    for (const auto& e : sink->events) EXPECT_FALSE(std::holds_alternative<Motion>(e));
    EXPECT_EQ(sink->events[0], kKey);
    // `ReleaseAll` was sent seventh but sits at index 5, because the motion before it is not in
    // this list.
    EXPECT_EQ(sink->events[5], InputEvent{ReleaseAll{}});
}

TEST(InputGate, TheSinksAnswerReachesTheSender) {
    auto [gate, sender] = input_gate();
    auto sink = std::make_shared<RecordingSink>();
    gate.open(sink);
    for (InputError e : {InputError::Backpressure, InputError::Closed}) {
        // The sink stays installed, so the answer can change between sends without opening again.
        sink->answer = e;
        EXPECT_EQ(sender.send(kKey).error(), e);
        EXPECT_EQ(sender.send_motion(Motion{}).error(), e);
    }
}

TEST(InputGate, OpeningAgainReplacesAndReleasesTheOldSink) {
    auto [gate, sender] = input_gate();
    bool first_released = false;
    {
        auto first = std::make_shared<RecordingSink>();
        first->released = &first_released;
        // After this block the connection holds the only reference, so replacing the sink must
        // destroy it.
        gate.open(first);
    }
    EXPECT_FALSE(first_released);
    auto second = std::make_shared<RecordingSink>();
    gate.open(second);
    // The old sink is already gone when `open` returns, not at some later send.
    EXPECT_TRUE(first_released);
    EXPECT_TRUE(sender.send(kKey).is_ok());
    EXPECT_EQ(second->events.size(), 1u);
}

TEST(InputGate, CopiesOfTheSenderShareTheConnection) {
    auto [gate, sender] = input_gate();
    // Copied before any sink is installed: the copy shares the connection itself, not the sink
    // present at the time of copying.
    const InputSender copy = sender;
    auto sink = std::make_shared<RecordingSink>();
    gate.open(sink);
    EXPECT_TRUE(copy.send(kKey).is_ok());
    EXPECT_EQ(sink->events.size(), 1u);
}

TEST(InputError, DebugNames) {
    EXPECT_EQ(name(InputError::NotConnected), "NotConnected");
    EXPECT_EQ(name(InputError::Backpressure), "Backpressure");
    EXPECT_EQ(name(InputError::Closed), "Closed");
}

}  // namespace
}  // namespace viewer_core::input
