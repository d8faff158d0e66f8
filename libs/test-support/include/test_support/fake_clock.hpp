#pragma once
// A session clock for tests: time moves only when the session sleeps, by
// the time it asked for, so reconnect delays pass at once. With `hold` set
// a sleep lasts until `hold` is cleared or the sleep is abandoned.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace test_support {

class FakeClock final : public runtime::TaskClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return start_ + offset_;
    }
    boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override {
        namespace asio = boost::asio;
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
            offset_ += d;
        }
        auto ex = co_await asio::this_coro::executor;
        while (hold) {
            asio::steady_timer timer(ex, std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_await asio::post(ex, asio::use_awaitable);
    }
    // Time passes without a sleep (a connection that stays up a while).
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        offset_ += d;
    }
    // Every sleep asked for, in order.
    std::vector<std::chrono::steady_clock::duration> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::atomic<bool> hold{false};

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration offset_{};
    std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace test_support
