#pragma once
// Test doubles of the bridge's collaborators.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/session.hpp"

namespace clipboard_test {

using clipboard::ClipboardContents;
using clipboard::ClipboardFlavors;
using Clock = std::chrono::steady_clock;

// Queues jobs for the test thread to run; can refuse them.
class FakeMainThread final : public clipboard::session::MainThread {
  public:
    bool run(clipboard::session::Job job) override {
        std::function<void(std::size_t)> hook;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(Clock::now());
            index = calls_.size();
            hook = on_run_;
        }
        if (hook) hook(index);
        std::lock_guard lock(mutex_);
        const bool accepted = accepting_;
        if (accepted) jobs_.push_back(std::move(job));
        changed_.notify_all();
        return accepted;
    }

    void set_accepting(bool accepting) {
        std::lock_guard lock(mutex_);
        accepting_ = accepting;
    }
    // Called inside run with the call's number (from 1).
    void set_on_run(std::function<void(std::size_t)> hook) {
        std::lock_guard lock(mutex_);
        on_run_ = std::move(hook);
    }

    // Runs the queued jobs on the calling thread; their number.
    std::size_t drain() {
        std::deque<clipboard::session::Job> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        return jobs.size();
    }

    // The waits are for what comes at once: their bound is far above what a
    // loaded machine makes of that.
    bool wait_for_calls(std::size_t n, Clock::duration timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    }
    bool wait_for_jobs(std::size_t n, Clock::duration timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return jobs_.size() >= n; });
    }

    std::vector<Clock::time_point> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<clipboard::session::Job> jobs_;
    std::vector<Clock::time_point> calls_;
    std::function<void(std::size_t)> on_run_;
    bool accepting_ = true;
};

// Records what the pasteboard watch reports.
class RecordingSink final : public clipboard::ClipboardSink {
  public:
    bool send_text(std::string text) override {
        texts.push_back(std::move(text));
        return accept;
    }
    bool send_contents(ClipboardContents contents) override {
        contents_sent.push_back(std::move(contents));
        return accept;
    }
    bool send_offer(ClipboardFlavors flavors) override {
        offers.push_back(flavors);
        return accept_offers;
    }

    bool accept = true;
    bool accept_offers = true;
    std::vector<std::string> texts;
    std::vector<ClipboardContents> contents_sent;
    std::vector<ClipboardFlavors> offers;
};

// A promise's data source that counts its calls.
class CountingFetch final : public clipboard::ClipboardFetch {
  public:
    std::optional<ClipboardContents> fetch() override {
        ++calls;
        return answer;
    }
    int calls = 0;
    std::optional<ClipboardContents> answer;
};

inline ClipboardContents text_contents(std::string text) {
    ClipboardContents c;
    c.text = std::move(text);
    return c;
}

}  // namespace clipboard_test
