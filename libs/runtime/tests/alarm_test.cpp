// Alarm: a deadline kept across selects, on a strand of real worker threads.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "runtime/alarm.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/block_on.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using testing::block_on;

class AlarmTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.worker_threads = 4}};
};

TEST_F(AlarmTest, GoesOffWhileOtherBranchesKeepWinning) {
    // A loop that handles a notification now and then: its alarm, armed by
    // the first wait, still goes off at its deadline, and only once the
    // deadline has passed.
    Notify poke;
    std::thread poker([&] {
        for (int i = 0; i < 20; ++i) {
            poke.notify_one();
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Seen {
        int pokes = 0;
        Clock::time_point deadline, fired;
    };
    const auto seen = block_on(rt.make_strand(), [](Notify& poke) -> awaitable<Seen> {
        Seen s;
        Alarm alarm(co_await boost::asio::this_coro::executor);
        s.deadline = Clock::now() + 60ms;
        alarm.set(s.deadline);
        for (;;) {
            const auto which = co_await select(when_notified(poke), when_alarm(alarm));
            if (which == 1) break;
            ++s.pokes;
        }
        s.fired = Clock::now();
        EXPECT_TRUE(alarm.expired());
        co_return s;
    }(poke));
    poker.join();
    EXPECT_GE(seen.pokes, 1);
    EXPECT_GE(seen.fired, seen.deadline);
}

TEST_F(AlarmTest, SetMovesTheDeadlineAndClearStopsIt) {
    const auto outcome = block_on(rt.make_strand(), []() -> awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> picks;
        Alarm alarm(co_await boost::asio::this_coro::executor);
        // With no deadline the branch never wins; a deadline after the
        // fallback leaves the fallback to win.
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(5ms)));
        alarm.set(Clock::now() + 10s);
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(5ms)));
        // Brought forward while its timer waits for the later deadline.
        alarm.set(Clock::now() + 5ms);
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(10s)));
        // Once gone off it stays ready until it is set again.
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(10s)));
        alarm.set(Clock::now() + 10s);
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(5ms)));
        // Pushed back: the earlier deadline's timer no longer counts.
        alarm.set(Clock::now() + 20ms);
        alarm.set(Clock::now() + 10s);
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(40ms)));
        alarm.clear();
        EXPECT_FALSE(alarm.deadline().has_value());
        picks.push_back(co_await select(when_alarm(alarm), when_elapsed(5ms)));
        co_return picks;
    }());
    EXPECT_EQ(outcome, (std::vector<std::size_t>{1, 1, 0, 0, 1, 1, 1}));
}

TEST_F(AlarmTest, AnEarlierReadyBranchWinsOverAnAlarmThatWentOff) {
    Notify notify;
    const auto picks =
        block_on(rt.make_strand(), [](Notify& n) -> awaitable<std::vector<std::size_t>> {
            std::vector<std::size_t> out;
            Alarm alarm(co_await boost::asio::this_coro::executor);
            alarm.set(Clock::now());
            n.notify_one();
            out.push_back(co_await select(when_notified(n), when_alarm(alarm)));
            out.push_back(co_await select(when_notified(n), when_alarm(alarm)));
            co_return out;
        }(notify));
    EXPECT_EQ(picks, (std::vector<std::size_t>{0, 1}));
}

TEST_F(AlarmTest, DroppedWithItsTimerArmed) {
    // The timer's wait outlives the alarm: its completion must find nothing
    // to touch (the sanitizer builds check).
    for (int round = 0; round < 50; ++round) {
        Notify notify;
        std::thread notifier([&] { notify.notify_one(); });
        // Deadlines around the notification's arrival, so that either wins.
        const auto after = std::chrono::microseconds(20 * (round % 10));
        const auto which = block_on(
            rt.make_strand(), [](Notify& n, Clock::duration after) -> awaitable<std::size_t> {
                Alarm alarm(co_await boost::asio::this_coro::executor);
                alarm.set(Clock::now() + after);
                co_return co_await select(when_notified(n), when_alarm(alarm));
            }(notify, after));
        notifier.join();
        EXPECT_LE(which, 1u);
    }
}

}  // namespace
}  // namespace runtime
