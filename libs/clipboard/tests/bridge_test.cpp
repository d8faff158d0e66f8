// The clipboard bridge with a fake UI thread: the sink's and the fetch's
// commands, the fetch's deadline on a virtual clock, the four tasks and how
// they end.

#include <gtest/gtest.h>

// Before any Qt header: Qt defines `emit` as a macro.
#include "logging/capture.hpp"

#include <QClipboard>
#include <QMimeData>
#include <thread>

#include "clipboard/session.hpp"
#include "offscreen_app.hpp"
#include "runtime/runtime.hpp"
#include "support/fakes.hpp"

namespace {

using namespace clipboard_test;
using namespace std::chrono_literals;
namespace cs = clipboard::session;
namespace ss = session_core::session;

struct TestCommand {};
using Channels = ss::SessionChannels<ss::NoDetails, TestCommand>;
using Command = ss::SessionCommand<TestCommand>;

// Each call gives a fresh, independent session with its own cancel token, so a test can open
// several or replace one between rounds.
Channels open_channels() {
    return ss::open_session_channels<ss::NoDetails, TestCommand>(runtime::CancelToken{});
}

// Takes what is queued now without waiting, in sending order. It also empties the queue, so a
// later call shows only newer commands.
std::vector<Command> drain_commands(Channels& ch) {
    std::vector<Command> out;
    while (auto c = ch.engine.commands.try_recv()) out.push_back(std::move(*c));
    return out;
}

// Leaves no free slot, so the next try_send must fail. A failed ASSERT returns from this helper
// only, not from the test that called it.
void fill_commands(Channels& ch) {
    for (std::size_t i = 0; i < ss::kCommandCapacity; ++i)
        ASSERT_TRUE(ch.handle.commands.try_send(ss::command::Refresh{}).is_ok());
}

std::shared_ptr<cs::CommandPort> port_of(Channels& ch) {
    return std::make_shared<cs::SenderCommandPort<TestCommand>>(ch.handle.commands);
}

// The engine drops its ends, as when a session ends.
void end_session(Channels& ch) {
    // The local takes over every engine end and drops them at the closing brace. ch.handle stays
    // usable, so a test can still see how the bridge side reacts.
    auto gone = std::move(ch.engine);
}

// Plays the host's part: the flag reaches the sink and the bridge through the session snapshot.
void set_lazy(Channels& ch, bool lazy) {
    ch.engine.snapshot.send_modify([lazy](auto& s) { s.lazy_clipboard = lazy; });
}

// Passing contents, even empty ones, marks the offer ready; passing nullopt gives an offer that
// only names its flavours. An offer with contents that is not ready has to be built by hand.
ss::SharedOffer offer_of(ClipboardFlavors flavors, std::optional<ss::ClipboardContents> contents) {
    auto offer = std::make_shared<ss::RemoteClipboardOffer>();
    offer->flavors = flavors;
    if (contents) {
        offer->contents = *contents;
        offer->ready = true;
    }
    return offer;
}

// ---------------------------------------------------------------- sink

TEST(EngineClipboardSink, OffersOnlyWhileTheHostTakesLazyOffers) {
    auto ch = open_channels();
    cs::EngineClipboardSink sink(
        port_of(ch), std::make_shared<cs::WatchSnapshotPort<ss::NoDetails>>(ch.handle.snapshot));
    ClipboardFlavors text;
    text.text = true;
    // No test code has set the lazy flag yet, so the sink must refuse and queue nothing. The
    // caller relies on that false to fall back to whole contents.
    EXPECT_FALSE(sink.send_offer(text));
    EXPECT_TRUE(drain_commands(ch).empty());

    set_lazy(ch, true);
    EXPECT_TRUE(sink.send_offer(text));
    ClipboardContents c = text_contents("t");
    c.rtf = std::vector<std::uint8_t>{'r'};
    EXPECT_TRUE(sink.send_contents(c));
    EXPECT_TRUE(sink.send_text("plain"));
    // The three sends must arrive as three commands in the order they were made, each with its
    // payload unchanged.
    auto commands = drain_commands(ch);
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(std::get<ss::command::ClipboardOffer>(commands[0]).flavors, text);
    EXPECT_EQ(std::get<ss::command::ClipboardContents>(commands[1]).contents, cs::to_engine(c));
    EXPECT_EQ(std::get<ss::command::ClipboardText>(commands[2]).text, "plain");
}

TEST(EngineClipboardSink, FullOrClosedChannelAnswersFalseAtOnce) {
    // Both ways a send can fail are run through the same checks. The lazy flag is set first, so
    // that send_offer gets past its own check and really tries the channel.
    for (const bool closed : {false, true}) {
        auto ch = open_channels();
        set_lazy(ch, true);
        cs::EngineClipboardSink sink(
            port_of(ch),
            std::make_shared<cs::WatchSnapshotPort<ss::NoDetails>>(ch.handle.snapshot));
        if (closed) {
            ch.engine.commands.close();
        } else {
            fill_commands(ch);
        }
        ClipboardFlavors png;
        png.png = true;
        EXPECT_FALSE(sink.send_offer(png)) << closed;
        EXPECT_FALSE(sink.send_contents(text_contents("x"))) << closed;
        EXPECT_FALSE(sink.send_text("x")) << closed;
    }
}

// ---------------------------------------------------------------- fetch

// Virtual time: every sleep advances it and runs what is due by then.
class VirtualClock final : public cs::FetchClock {
  public:
    Clock::time_point now() override { return now_; }
    void sleep_for(Clock::duration d) override {
        // Time moves before the events run, so an event sees the time at which the sleep ends.
        // With 25 ms sleeps, an event due at 200 ms runs inside the eighth sleep.
        now_ += d;
        ++sleeps;
        // Only the front is looked at, so events must be added in order of time; a later one in
        // front would hold back those behind it.
        while (!events.empty() && events.front().first <= now_ - start) {
            // Taken out of the list before it runs, so an event may itself add events without
            // disturbing the one being called.
            auto fn = std::move(events.front().second);
            events.erase(events.begin());
            fn();
        }
    }
    Clock::duration elapsed() const { return now_ - start; }

    // Must be declared before now_, which is initialised from it; members are initialised in the
    // order of their declaration.
    const Clock::time_point start = Clock::time_point{} + 1h;
    std::vector<std::pair<Clock::duration, std::function<void()>>> events;
    int sleeps = 0;

  private:
    Clock::time_point now_ = start;
};

// Runs the real fetch loop against a virtual clock in one thread: the sleeps inside fetch() carry
// out the engine's scheduled actions, so the timing is exact and no real waiting is done.
class FetchTest : public ::testing::Test {
  protected:
    std::optional<ClipboardContents> fetch() {
        // Built anew for each call from the current ch and clock, so a test may replace both
        // between fetches.
        cs::EngineClipboardFetch fetcher(port_of(ch), ch.handle.offer, clock);
        return fetcher.fetch();
    }
    void publish_at(Clock::duration at, ss::SharedOffer offer) {
        // The offer is captured by value and kept alive until its time; the channel is reached
        // through the fixture, so it is the ch in place when the event runs.
        clock->events.emplace_back(at, [this, offer] { ch.engine.offer.send(offer); });
    }

    Channels ch = open_channels();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    ClipboardFlavors text_flavor = [] {
        ClipboardFlavors f;
        f.text = true;
        return f;
    }();
};

TEST_F(FetchTest, HostAnsweringAfter200msGivesTheData) {
    // An earlier ready offer does not answer this fetch, nor does the
    // not-ready one that comes first.
    ch.engine.offer.send(offer_of(text_flavor, ss::ClipboardContents::from_text("stale")));
    publish_at(100ms, offer_of(text_flavor, std::nullopt));
    publish_at(200ms, offer_of(text_flavor, ss::ClipboardContents::from_text("fresh")));
    // The offer at 100 ms wakes the loop but is not ready, so the fetch sleeps on. The one at 200
    // ms ends it at exactly 8 x 25 ms.
    const auto got = fetch();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "fresh");
    EXPECT_EQ(clock->elapsed(), 200ms);
    auto commands = drain_commands(ch);
    // One command for the whole wait: the offer that was not ready must not make the fetch ask
    // again.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(ss::kind_of(commands[0]), ss::SessionCommandKind::FetchClipboard);
}

TEST_F(FetchTest, HostNeverAnsweringGivesNothingAfterTheDeadline) {
    EXPECT_FALSE(fetch());
    EXPECT_EQ(clock->elapsed(), 1500ms);
    // 1500 ms in steps of 25 ms is 60 sleeps. After the last one the time equals the deadline, and
    // the loop runs only while it is below it.
    EXPECT_EQ(clock->sleeps, 60);
}

TEST_F(FetchTest, SessionEndingDuringTheWaitGivesReadyContentsOrNothing) {
    for (const bool ready : {true, false}) {
        // Each round needs fresh channels, because the event of the round before dropped the
        // engine ends, and a clock that starts again from zero.
        ch = open_channels();
        clock = std::make_shared<VirtualClock>();
        clock->events.emplace_back(300ms, [this, ready] {
            ch.engine.offer.send(offer_of(
                text_flavor,
                ready ? std::optional(ss::ClipboardContents::from_text("last")) : std::nullopt));
            end_session(ch);
        });
        const auto got = fetch();
        // Ends at the first look after the sender went, not at the deadline.
        EXPECT_GE(clock->elapsed(), 300ms) << ready;
        // The event runs inside the twelfth sleep, at 300 ms. The bound leaves room for one more
        // sleep of 25 ms, still far from the 1500 ms deadline.
        EXPECT_LE(clock->elapsed(), 325ms) << ready;
        EXPECT_EQ(got.has_value(), ready);
        if (got) {
            EXPECT_EQ(got->text, "last");
        }
    }
}

TEST_F(FetchTest, FullOrClosedChannelAnswersNothingWithoutWaiting) {
    // With no free slot the fetch command can't be queued, so no answer could come and waiting
    // would only block the UI thread.
    fill_commands(ch);
    EXPECT_FALSE(fetch());
    EXPECT_EQ(clock->sleeps, 0);

    end_session(ch);
    EXPECT_FALSE(fetch());
    EXPECT_EQ(clock->sleeps, 0);
}

// ---------------------------------------------------------------- tasks

class BridgeTest : public ::testing::Test {
  protected:
    // The clipboard is one object for the whole test binary, so what an earlier test left in it
    // must go first.
    void SetUp() override {
        offscreen_app();
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override {
        // The session ends before the runtime shuts down, so tasks still waiting on its channels
        // see them close and can finish.
        end_session(ch);
        rt.shutdown(1s);
    }

    // Starts the bridge on the fixture's current ch and main. The result is an error when the
    // calling thread is not the UI thread. Tests that want no second poll tick pass a long period.
    runtime::Result<void, clipboard::ClipboardError> sync(
        Clock::duration period = cs::kPollPeriod) {
        cs::BridgeOptions options;
        options.poll_period = period;
        return cs::sync_session(ch.handle, rt, main, options);
    }
    // Copies new text every few milliseconds until the watch has posted `n`
    // jobs in all (bounded).
    bool copy_until_calls(std::size_t n) {
        const auto until = Clock::now() + 10s;
        for (int k = 0; main->call_count() < n; ++k) {
            // The bound turns a watch that has stopped posting into a failed assertion instead of
            // a test that hangs.
            if (Clock::now() > until) return false;
            QGuiApplication::clipboard()->setText(QString("copy %1").arg(k));
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Waits for `n` queued jobs and runs them on this (the UI) thread.
    void run_jobs(std::size_t n) {
        // If the jobs don't come, the ASSERT leaves this helper without draining, but the calling
        // test goes on to its next line.
        ASSERT_TRUE(main->wait_for_jobs(n));
        main->drain();
    }

    runtime::Runtime rt{runtime::RuntimeOptions{2}};
    Channels ch = open_channels();
    std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
};

TEST_F(BridgeTest, OffTheUiThreadNothingStarts) {
    std::optional<clipboard::ClipboardError> error;
    // The test's own thread is the UI thread, because it created the application; any other thread
    // will do for the refusal. The join below makes reading error safe from a race.
    std::thread other([&] {
        auto r = sync();
        if (r.is_err()) error = r.error();
    });
    other.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "clipboard access must run on the UI thread");
    ch.engine.clipboard.send(
        std::make_shared<ss::ClipboardContents>(ss::ClipboardContents::from_text("x")));
    ch.engine.clipboard_demand.send(1);
    // The sends above would make running tasks post jobs. The pause gives them time to do so, as a
    // count of zero read at once would prove nothing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(main->call_count(), 0u);
}

TEST_F(BridgeTest, FirstPollAtOnceAndACopyBeforeTheStartIsNotReported) {
    // With lazy offers on, a wrongly reported copy would show up as an offer command.
    set_lazy(ch, true);
    QGuiApplication::clipboard()->setText("copied before");
    const auto started = Clock::now();
    ASSERT_TRUE(sync(10s).is_ok());
    ASSERT_TRUE(main->wait_for_calls(1));
    // At once, not a period later (with room for a loaded machine).
    EXPECT_LT(main->calls()[0] - started, 5s);
    // The poll only does its work when the job runs here. The text copied before the start counts
    // as already seen, so the job sends nothing.
    main->drain();
    EXPECT_TRUE(drain_commands(ch).empty());
    set_lazy(ch, false);  // a snapshot change is no reason to poll
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(main->call_count(), 1u);  // the next tick is 10 s away
}

TEST_F(BridgeTest, AClipboardThatDoesNotChangeIsNotPolledAgain) {
    ASSERT_TRUE(sync(10ms).is_ok());
    ASSERT_TRUE(main->wait_for_calls(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(main->call_count(), 1u) << "thirty ticks' time without a change";
    // A copy after the quiet spell is polled at once, not a period later.
    main->drain();
    // The second call must come from this copy, since the quiet spell before it brought none.
    QGuiApplication::clipboard()->setText("after a while");
    ASSERT_TRUE(main->wait_for_calls(2));
}

TEST_F(BridgeTest, LocalCopyGoesOutAsOfferOrWholeByTheLazyFlag) {
    for (const bool lazy : {true, false}) {
        // Fresh channels and a fresh UI thread for each round, so that commands and call counts of
        // the lazy round can't leak into the other.
        ch = open_channels();
        main = std::make_shared<FakeMainThread>();
        set_lazy(ch, lazy);
        ASSERT_TRUE(sync(20ms).is_ok());
        // Runs the first poll before the copy is made, so the copy is plainly a change after the
        // start.
        run_jobs(1);
        QGuiApplication::clipboard()->setText(lazy ? "lazy copy" : "whole copy");
        std::vector<Command> commands;
        // Goes on until a job has produced a command, so a poll that finds nothing to report does
        // not fail the test. The limit keeps a missing command from looping for ever.
        for (int i = 0; i < 100 && commands.empty(); ++i) {
            run_jobs(1);
            commands = drain_commands(ch);
        }
        ASSERT_EQ(commands.size(), 1u) << lazy;
        if (lazy) {
            ClipboardFlavors text;
            text.text = true;
            EXPECT_EQ(std::get<ss::command::ClipboardOffer>(commands[0]).flavors, text);
        } else {
            EXPECT_EQ(std::get<ss::command::ClipboardContents>(commands[0]).contents.text,
                      "whole copy");
        }
        // Ends this round's tasks and runs the jobs they left behind before the next round
        // replaces ch and main.
        end_session(ch);
        main->drain();
    }
}

TEST_F(BridgeTest, LateTicksDelayTheNextInsteadOfBursting) {
    // Static, so the lambda below can use it without a capture.
    static constexpr auto period = 40ms;
    main->set_on_run([](std::size_t call) {
        // Holds up one call for 120 ms, three periods of 40 ms. A timer that made up for lost
        // ticks would then fire several at once.
        if (call == 1) std::this_thread::sleep_for(3 * period);
    });
    ASSERT_TRUE(sync(period).is_ok());
    // The clipboard changes all the time: a poll every period, no more.
    ASSERT_TRUE(copy_until_calls(4));
    const auto calls = main->calls();
    EXPECT_GE(calls[1] - calls[0], 3 * period);
    // A burst would leave no gap; a loaded machine may delay the moment a
    // call is counted past the moment its tick was read, by a few ms.
    EXPECT_GE(calls[2] - calls[1], period / 2);
    // Half a period, 20 ms, is enough to tell a spaced poll from a burst, where the gap would be
    // close to zero.
    EXPECT_GE(calls[3] - calls[2], period / 2);
}

TEST_F(BridgeTest, WatchTaskEndsWithTheSessionOrWhenTheUiThreadRefuses) {
    ASSERT_TRUE(sync(10ms).is_ok());
    ASSERT_TRUE(copy_until_calls(3));
    main->set_accepting(false);
    // A refused call is counted too. If the count is 3 here, the watch may reach 4, learn of the
    // refusal there and must then stop.
    const std::size_t refused_at = main->call_count() + 1;
    ASSERT_TRUE(copy_until_calls(refused_at));
    // Five copies over 100 ms, ten periods of 10 ms: a watch still running would post again.
    for (int n = 0; n < 5; ++n) {
        QGuiApplication::clipboard()->setText(QString("refused %1").arg(n));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(main->call_count(), refused_at);

    // The first watch has ended by the refusal, so the other way to end needs a session and a UI
    // thread of its own.
    auto other = open_channels();
    auto other_main = std::make_shared<FakeMainThread>();
    ASSERT_TRUE(cs::sync_session(other.handle, rt, other_main,
                                 cs::BridgeOptions{10ms, cs::system_fetch_clock()})
                    .is_ok());
    ASSERT_TRUE(other_main->wait_for_calls(1));
    // The end of the session ends the task at once, without a change.
    end_session(other);
    // Its polls stop: copies bring no call for 100 ms, however long a
    // loaded machine takes to end the task.
    std::size_t ended_at = other_main->call_count();
    const auto by = Clock::now() + 30s;
    for (int n = 0;; ++n) {
        QGuiApplication::clipboard()->setText(QString("ended %1").arg(n));
        std::this_thread::sleep_for(100ms);
        const std::size_t now = other_main->call_count();
        // The count is settled once a copy and 100 ms have brought no new call. The 30 s limit
        // ends the loop if the task never stops, and the check below then reports it.
        if (now == ended_at || Clock::now() > by) break;
        ended_at = now;
    }
    for (int n = 0; n < 5; ++n) {
        QGuiApplication::clipboard()->setText(QString("after the end %1").arg(n));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(other_main->call_count(), ended_at) << "the task polls on after the session";
}

TEST_F(BridgeTest, HostChangesCollapseIntoOneWriteOfTheNewest) {
    // All three are sent before the bridge starts. The channel keeps only the newest value, so the
    // task finds "three" and never sees the others.
    for (const char* text : {"one", "two", "three"})
        ch.engine.clipboard.send(
            std::make_shared<ss::ClipboardContents>(ss::ClipboardContents::from_text(text)));
    ASSERT_TRUE(sync(10s).is_ok());
    ASSERT_TRUE(main->wait_for_calls(2));  // the first poll and one write
    std::this_thread::sleep_for(50ms);
    // Still two after the pause: no separate writes for "one" and "two" follow.
    EXPECT_EQ(main->call_count(), 2u);
    main->drain();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "three");

    // A write the clipboard rejects is logged and the task goes on.
    logging::testing::Capture capture;
    // Contents with no part set can't be written, which is a simple way to get a rejected write.
    ch.engine.clipboard.send(std::make_shared<ss::ClipboardContents>());
    run_jobs(1);
    EXPECT_TRUE(capture.contains(
        logging::Level::Warn, "clipboard::session",
        "remote clipboard update failed: the clipboard rejected the remote contents"));
    // A later good value must still reach the clipboard, which shows that the failed write did not
    // end the task.
    ch.engine.clipboard.send(
        std::make_shared<ss::ClipboardContents>(ss::ClipboardContents::from_text("four")));
    run_jobs(1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "four");
}

TEST_F(BridgeTest, OffersBecomePromisesUnlessAlreadyReady) {
    ASSERT_TRUE(sync(10s).is_ok());
    run_jobs(1);  // the first poll

    ClipboardFlavors png;
    png.png = true;
    // Contents are given, though empty, so the offer counts as ready. No job may follow, and the
    // count stays at the one first poll.
    ch.engine.offer.send(offer_of(png, ss::ClipboardContents{}));  // ready: left alone
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(main->call_count(), 1u);

    ClipboardFlavors text_png = png;
    text_png.text = true;
    // Built by hand because offer_of marks every offer with contents as ready. This one already
    // has its text but still owes the PNG.
    auto offer = std::make_shared<ss::RemoteClipboardOffer>();
    offer->flavors = text_png;
    offer->contents.text = "already here";
    ch.engine.offer.send(offer);
    run_jobs(1);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // The known text is served from the offer itself, while the PNG is only announced. Neither may
    // send a command, as the drain below checks.
    EXPECT_EQ(data->text(), "already here");
    EXPECT_TRUE(data->hasFormat(clipboard::linux_pasteboard::kPngType));
    EXPECT_TRUE(drain_commands(ch).empty());  // nothing fetched yet

    // A paste of the promised type asks the host; the engine answers on its
    // own thread while the UI thread waits.
    std::thread engine([&] {
        std::optional<Command> cmd;
        // Looks for the command up to 200 times with 5 ms pauses, about a second, and gives up if
        // none comes. The join below then still returns and the data check fails.
        for (int i = 0; i < 200 && !cmd; ++i) {
            cmd = ch.engine.commands.try_recv();
            if (!cmd) std::this_thread::sleep_for(5ms);
        }
        if (!cmd || ss::kind_of(*cmd) != ss::SessionCommandKind::FetchClipboard) return;
        ss::ClipboardContents answer;
        answer.png = std::vector<std::uint8_t>{1, 2, 3};
        // Marked ready, so it ends the waiting fetch, which then hands the PNG bytes to the paste.
        ch.engine.offer.send(offer_of(text_png, answer));
    });
    // Asking for the promised type is what starts the fetch. The length is given because the bytes
    // are not text.
    EXPECT_EQ(data->data(clipboard::linux_pasteboard::kPngType), QByteArray("\x01\x02\x03", 3));
    engine.join();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(main->queued(), 0u);  // the ready answer is not written again
}

TEST_F(BridgeTest, HostDemandIsAnsweredWithTheLocalContents) {
    ASSERT_TRUE(sync(10s).is_ok());
    run_jobs(1);
    ch.engine.clipboard_demand.send(1);
    run_jobs(1);
    auto commands = drain_commands(ch);
    ASSERT_EQ(commands.size(), 1u);
    // The clipboard was cleared in SetUp, yet the demand still gets a reply, with empty contents.
    // The host is waiting and must not be left without one.
    EXPECT_EQ(std::get<ss::command::ClipboardContents>(commands[0]).contents,
              ss::ClipboardContents{});

    QGuiApplication::clipboard()->setText("local text");
    // The next poll tick is 10 s away, so the one job here belongs to the demand and the one
    // command is its answer, not a report of the copy.
    ch.engine.clipboard_demand.send(2);
    run_jobs(1);
    commands = drain_commands(ch);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<ss::command::ClipboardContents>(commands[0]).contents,
              ss::ClipboardContents::from_text("local text"));
}

TEST_F(BridgeTest, TasksEndAtTheirNextEventOnceTheUiThreadRefuses) {
    ASSERT_TRUE(sync(10s).is_ok());
    run_jobs(1);
    // The first poll has already run, so from here on only the three sends below can cause calls.
    main->set_accepting(false);
    ch.engine.clipboard.send(
        std::make_shared<ss::ClipboardContents>(ss::ClipboardContents::from_text("a")));
    ch.engine.offer.send(offer_of(ClipboardFlavors{true, false, false, false}, std::nullopt));
    ch.engine.clipboard_demand.send(1);
    // Four calls in all: the first poll and one refused call from each of the three tasks.
    ASSERT_TRUE(main->wait_for_calls(4));
    // Accepting again separates a task that has ended from one that is merely refused: a live task
    // would now post a job for the second sends.
    main->set_accepting(true);
    ch.engine.clipboard.send(
        std::make_shared<ss::ClipboardContents>(ss::ClipboardContents::from_text("b")));
    ch.engine.offer.send(offer_of(ClipboardFlavors{true, false, false, false}, std::nullopt));
    ch.engine.clipboard_demand.send(2);
    std::this_thread::sleep_for(100ms);
    // Each send would have raised the count to five or more, had its task still been listening.
    EXPECT_EQ(main->call_count(), 4u);
    EXPECT_EQ(main->queued(), 0u);
}

}  // namespace
