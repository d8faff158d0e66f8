#pragma once
// Runtime: the process's task executor.
//
// N worker threads named "vellicast-rt", each running an io_context of its
// own (a lane), plus a pool of threads for blocking calls (keyring look-ups,
// file I/O, name resolution) so that those never stall the workers. A task
// stays on the lane it was spawned on: the completions of its sockets and
// timers run on the thread that polled for them, with no hand-over to
// another worker. New tasks and strands go to the lane with the fewest
// running tasks. Tasks must not block: a task that waits for another by
// blocking its thread may be waiting on its own lane.
//
//   runtime::Runtime rt;                       // hardware_concurrency workers
//   rt.spawn(session_main(strand));            // detached task
//   auto secret = co_await rt.spawn_blocking([] { return keyring_lookup(); });
//   rt.shutdown(std::chrono::seconds(2));
//
// A session runs its tasks on its own strand (make_strand()); sockets are
// not thread-safe.
//
// g++ 12 destroys twice a temporary with a destructor that is handed to an
// Asio initiating function inside a co_await expression, as in
// `co_await async_initiate(Init{ptr}, use_awaitable)`: name such objects
// before the co_await. Temporaries passed to coroutines (`co_await f(T{})`)
// are not affected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/job.hpp"
#include "runtime/result.hpp"

namespace runtime {

struct RuntimeOptions {
    // 0: one per hardware thread (at least 1).
    std::size_t worker_threads = 0;
    // Most threads the blocking pool starts; jobs beyond them queue.
    std::size_t max_blocking_threads = 64;
    // An idle blocking thread ends after this long.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // Linux limits thread names to 15 characters.
    std::string thread_name = "vellicast-rt";
};

struct ShutdownReport {
    // Every task ended by itself before the deadline.
    bool tasks_finished = true;
    // Blocking jobs still running at the deadline; their threads were left
    // to finish on their own.
    std::size_t blocking_abandoned = 0;

    bool clean() const noexcept { return tasks_finished && blocking_abandoned == 0; }
};

class Runtime {
  public:
    using Executor = boost::asio::any_io_executor;

    explicit Runtime(RuntimeOptions options = {});
    // Shuts down with a zero deadline if shutdown() was not called.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the least busy lane.
    Executor executor() const noexcept;
    // A new strand on the least busy lane: handlers on it never run
    // concurrently, and run on that lane's worker. Wake-ups and posts from
    // other threads reach it through the lane's queue.
    boost::asio::strand<Executor> make_strand() const;

    // Runs a task on the workers, detached. An exception escaping the task is
    // a bug: it is reported to the unhandled-exception hook (stderr unless
    // set) and the task ends.
    void spawn(boost::asio::awaitable<void> task);
    // Runs a task on the given executor (a strand), detached.
    void spawn(Executor on, boost::asio::awaitable<void> task);
    // Runs a task that ends early when `cancel` is cancelled: the task is
    // abandoned at its next suspension point (its pending operation ends with
    // operation_aborted).
    void spawn(Executor on, boost::asio::awaitable<void> task, CancelToken cancel);

    // Runs fn on the blocking pool; the awaiting coroutine resumes on its own
    // executor with fn's result (an exception from fn is rethrown there).
    template <class F>
    [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

    // Callback form: runs fn on the blocking pool, then done(result) (or
    // done() when fn returns nothing) on the same pool thread. Returns false,
    // running neither, after shutdown. Exceptions go to the unhandled-exception
    // hook.
    template <class F, class Done>
    bool spawn_blocking(F fn, Done done);

    // Runs job on the blocking pool. Returns false, without running it, after
    // shutdown. An exception from job goes to the unhandled-exception hook.
    bool post_blocking(Job job);

    // Stops the runtime: no new work is accepted; tasks get until `deadline`
    // (from now) to end by themselves, then the workers stop and the tasks
    // still suspended are destroyed with the runtime. Blocking jobs that have
    // not started are dropped; those still running at the deadline are left
    // to finish on their own threads. Idempotent; later calls return the
    // first report.
    ShutdownReport shutdown(std::chrono::steady_clock::duration deadline);

    bool is_shut_down() const noexcept;
    std::size_t worker_count() const noexcept;

    // Called (on a worker) with an exception that escaped a spawned task.
    void set_unhandled_exception_hook(std::function<void(std::exception_ptr)> hook);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits for a duration on the calling coroutine's executor.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
[[nodiscard]] boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);

// The sleep was cut short by a cancellation.
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};

// Waits for a duration unless the token is cancelled first (also when it
// already is: then it returns at once).
[[nodiscard]] boost::asio::awaitable<Result<void, Cancelled>> sleep_for(
    std::chrono::steady_clock::duration duration, CancelToken cancel);
[[nodiscard]] boost::asio::awaitable<Result<void, Cancelled>> sleep_until(
    std::chrono::steady_clock::time_point at, CancelToken cancel);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    struct Slot {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };
    auto slot = std::make_shared<Slot>();
    auto waiter = detail::make_waiter();
    const bool queued = post_blocking([fn = std::move(fn), slot, waiter]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                slot->value = true;
            } else {
                slot->value.emplace(fn());
            }
        } catch (...) {
            slot->error = std::current_exception();
        }
        detail::wake(waiter);
    });
    if (!queued) {
        // After shutdown nothing runs any more; never resume.
        co_await detail::wait(detail::make_waiter());
    }
    co_await detail::wait(waiter);
    if (slot->error) std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

template <class F, class Done>
bool Runtime::spawn_blocking(F fn, Done done) {
    return post_blocking([fn = std::move(fn), done = std::move(done)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            done();
        } else {
            done(fn());
        }
    });
}

}  // namespace runtime
