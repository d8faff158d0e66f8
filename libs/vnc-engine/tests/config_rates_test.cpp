// The configuration's builder steps and the rate meter.
#include <gtest/gtest.h>

#include "vnc_engine_testing/media_fakes.hpp"

#include "logging/capture.hpp"
#include "session/context.hpp"
#include "vnc_engine/config.hpp"
#include "vnc_engine/session/rates.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using std::chrono::microseconds;

// Checks three pieces by exact values: the session configuration's defaults and chained builder
// steps, the rate meter that turns running totals into per-second figures, and the session context
// that publishes state through a watch channel. The meter is stateful, so its measurements run in
// order, each compared with what the previous one left behind. Times are passed in rather than
// waited for, which keeps the expected rates exact.
TEST(SessionConfig, NewConfigurationHasTheDocumentedDefaults) {
    auto c = SessionConfig::new_for("[::1]:5900");
    EXPECT_EQ(c.address, "[::1]:5900");
    EXPECT_FALSE(c.password);
    EXPECT_FALSE(c.apple_username);
    EXPECT_EQ(c.protocol_limits.max_framebuffer_bytes, 536'870'912u);
    EXPECT_EQ(c.protocol_limits.max_clipboard_bytes, 16'777'216u);
    EXPECT_EQ(c.protocol_limits.max_compressed_bytes, 67'108'864u);
    EXPECT_EQ(c.protocol_limits.max_width, 16'384u);
    EXPECT_EQ(c.protocol_limits.max_height, 16'384u);
    EXPECT_EQ(c.protocol_limits.max_cursor_dimension, 1'024u);
    EXPECT_EQ(c.protocol_limits.max_rectangles, 4'096u);
    // The limits are compared as one aggregate in positional order, so reordering the fields of
    // MediaLimits changes what these numbers are checked against.
    EXPECT_EQ(c.media_limits, (MediaLimits{9'216, 4'194'304, 256, 512, 32, 65'536, 1'048'576}));
    EXPECT_TRUE(c.drag_and_drop);
    EXPECT_TRUE(c.file_transfer);
    EXPECT_FALSE(c.prompt_for_credentials);
    EXPECT_FALSE(c.high_performance);
    EXPECT_EQ(c.command_role, 0);
    EXPECT_EQ(c.option_role, 1);
    EXPECT_EQ(c.control_role, 2);
}

TEST(SessionConfig, BuilderStepsReplaceSecretsAndKeepEmptyOnes) {
    auto c = SessionConfig::new_for("h:1").with_password("first").with_password("second");
    ASSERT_TRUE(c.password);
    EXPECT_EQ(c.password->view(), "second");

    auto empty = SessionConfig::new_for("h:1").with_password("").with_apple_credentials("", "");
    // A password that was given but is empty still sets the optional, unlike the unset one of a
    // new configuration. The assertion stops the test before the next line dereferences it.
    ASSERT_TRUE(empty.password);
    EXPECT_TRUE(empty.password->empty());
    ASSERT_TRUE(empty.apple_username);
    ASSERT_TRUE(empty.apple_password);

    auto apple = SessionConfig::new_for("h:1").with_apple_credentials("ann", "pw");
    EXPECT_EQ(apple.apple_username->view(), "ann");
    EXPECT_EQ(apple.apple_password->view(), "pw");

    auto media = SessionConfig::new_for("h:1").with_media_decoder_factory(
        std::make_shared<vnc_test::media::FakeDecoderFactory>());
    // Supplying a decoder factory also turns on high_performance, which is false by default.
    EXPECT_TRUE(media.high_performance);
    EXPECT_TRUE(media.media_decoder_factory);
}

TEST(RateMeter, RatesPerSecondAndRecentEncodings) {
    // A fixed point an hour past the clock's epoch; the measurements below add offsets to it, so
    // no real time enters the results.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    VncSnapshot snap;
    snap.bytes_received = 1'000;
    snap.decode_micros = 10;
    // Each tally is a count followed by an encoding number: here 5 rectangles of encoding 7.
    snap.details.encodings = {{5, 7}};
    // The constructor takes the starting totals: 1'000 bytes received, 100 sent and 10
    // microseconds of decoding at t0.
    rates::RateMeter meter(snap, 100, t0);

    // Only Raw and CopyRect arrived; Tight stayed; an untallied number moved.
    snap.bytes_received = 3'000;
    snap.decode_micros = 510;
    snap.details.encodings = {{5, 7}, {3, 0}, {2, 1}, {9, -239}, {4, 1005}};
    meter.measure(snap, 600, t0 + microseconds(500'000));
    // Over half a second the differences double: (3'000 - 1'000) / 0.5 = 4'000 received, (600 -
    // 100) / 0.5 = 1'000 sent and (510 - 10) / 0.5 = 1'000 for decoding.
    EXPECT_EQ(snap.receive_rate, 4'000u);
    EXPECT_EQ(snap.send_rate, 1'000u);
    EXPECT_EQ(snap.decode_rate, 1'000u);
    EXPECT_EQ(snap.details.recent_encodings, (std::vector<EncodingTally>{{3, 0}, {2, 1}}));
    EXPECT_FALSE(snap.details.media_rates);

    // No time passed: rates are 0; no new rectangles: the list stays.
    meter.measure(snap, 600, t0 + microseconds(500'000));
    EXPECT_EQ(snap.receive_rate, 0u);
    EXPECT_EQ(snap.details.recent_encodings, (std::vector<EncodingTally>{{3, 0}, {2, 1}}));

    // A counter below the meter's value (after a reset) gives 0.
    snap.bytes_received = 10;
    MediaStats stats;
    stats.video_bytes = 2'000;
    stats.audio_bytes = 1'000;
    stats.frames_presented = 30;
    snap.details.media_stats = stats;
    // One second after the last measurement, so the media rates equal the totals: with no earlier
    // media statistics, counting starts from zero. Measuring from t0 instead would give 2'000 /
    // 1.5 for video.
    meter.measure(snap, 600, t0 + microseconds(1'500'000));
    EXPECT_EQ(snap.receive_rate, 0u);
    ASSERT_TRUE(snap.details.media_rates);
    EXPECT_EQ(*snap.details.media_rates, (MediaRates{2'000, 1'000, 30}));
}

TEST(RateMeter, TalliedEncodings) {
    for (int e : {0, 7, 16, 1000, 1001, 1002, 1011})
        EXPECT_TRUE(rates::is_tallied_encoding(e)) << e;
    // Mostly the direct neighbours of accepted numbers, so a range check that is off by one fails
    // here.
    for (int e : {-1, 17, 999, 1003, 1010, 1012, -224})
        EXPECT_FALSE(rates::is_tallied_encoding(e)) << e;
}

TEST(SessionContext, SetStatePublishesEvenWhenUnchangedAndLogsOnlyChanges) {
    auto [tx, rx] = runtime::watch(VncSnapshot{});
    SessionContext context(std::move(tx), logging::Span());
    *context.sent_bytes = 42;
    logging::testing::Capture capture;
    using session_core::session::SessionState;
    context.set_state(SessionState::Resolving);
    ASSERT_TRUE(rx.has_changed().value());
    // Publishing copies the shared sent-bytes counter into the snapshot. Reading with
    // borrow_and_update also marks the value as seen, so the change reported below can come only
    // from the second set_state.
    EXPECT_EQ(rx.borrow_and_update()->bytes_sent, 42u);
    context.set_state(SessionState::Resolving);
    EXPECT_TRUE(rx.has_changed().value());
    EXPECT_EQ(capture.count("vnc_engine::session::actor", "state"), 1u);
    auto logged = capture.find("vnc_engine::session::actor", "state");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->text_field("from"), "Idle");
    EXPECT_EQ(logged->text_field("to"), "Resolving");
}

}  // namespace
