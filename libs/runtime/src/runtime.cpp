#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/select.hpp"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

void name_this_thread(const std::string& name) {
    // The kernel keeps 15 characters and the terminating zero.
    const std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

// Where exceptions that escaped a task or a blocking job go.
class ExceptionHook {
  public:
    void set(std::function<void(std::exception_ptr)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    void report(std::exception_ptr error) noexcept {
        std::function<void(std::exception_ptr)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        try {
            if (hook) {
                hook(error);
                return;
            }
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vellicast-rt: a task ended with an exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "vellicast-rt: a task ended with an unknown exception\n");
        }
    }

  private:
    std::mutex mutex_;
    std::function<void(std::exception_ptr)> hook_;
};

bool is_operation_aborted(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Threads for blocking calls: started on demand up to a limit, ended after
// an idle spell. Workers are detached and share this state, so a job still
// running at shutdown can finish on its own without holding anyone up.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
  public:
    BlockingPool(const RuntimeOptions& options, std::shared_ptr<ExceptionHook> hook)
        : max_threads_(std::max<std::size_t>(1, options.max_blocking_threads)),
          keep_alive_(options.blocking_keep_alive),
          name_(options.thread_name),
          hook_(std::move(hook)) {}

    bool post(Job job) {
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        jobs_.push_back(std::move(job));
        if (idle_ > 0) {
            work_.notify_one();
        } else if (threads_ < max_threads_) {
            ++threads_;
            try {
                std::thread([self = shared_from_this()] { self->work(); }).detach();
            } catch (...) {
                --threads_;  // no thread now; the job waits for a running one
                if (threads_ == 0) {
                    jobs_.pop_back();
                    return false;
                }
            }
        }
        return true;
    }

    // Closes the pool, drops jobs not started, and waits until `deadline` for
    // running ones. Returns how many were still running.
    std::size_t shutdown(Clock::time_point deadline) {
        std::deque<Job> dropped;
        std::unique_lock lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
        work_.notify_all();
        exited_.wait_until(lock, deadline, [&] { return threads_ == 0; });
        const std::size_t left = busy_;
        lock.unlock();
        return left;
    }

  private:
    void work() {
        name_this_thread(name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty() && !closed_) {
                ++idle_;
                const bool woke =
                    work_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || closed_; });
                --idle_;
                if (!woke) break;  // idle too long
            }
            if (closed_ || jobs_.empty()) break;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
            lock.unlock();
            try {
                job();
            } catch (...) {
                hook_->report(std::current_exception());
            }
            job = {};  // release what the job captured before counting it done
            lock.lock();
            --busy_;
        }
        --threads_;
        exited_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable exited_;
    std::deque<Job> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool closed_ = false;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::string name_;
    std::shared_ptr<ExceptionHook> hook_;
};

// A lane: an io_context of its own run by one worker. Each task lives on
// one lane, and the completions of its sockets and timers run on that
// lane's thread, which polls for them itself: no completion is handed from
// the thread that saw it to another one, which on a busy connection would
// cost a wake-up of a second thread for every piece received. Work from
// other threads (posts, the kit's wake-ups) reaches a lane through its
// queue.
struct Lane {
    // Tasks spawned here that have not ended: new work goes to the lane with
    // the fewest, so that two sessions share a thread only when there are
    // more sessions than workers. (Before `io`: the tasks the context still
    // holds when it goes count themselves off.)
    std::atomic<std::size_t> tasks{0};
    // One thread runs it: the scheduler does not hand the poller's role on
    // after each completion. Other threads still post into it safely.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
};

}  // namespace

struct Runtime::Impl {
    explicit Impl(RuntimeOptions opts)
        : options(std::move(opts)),
          worker_total(options.worker_threads != 0
                           ? options.worker_threads
                           : std::max(1u, std::thread::hardware_concurrency())),
          hook(std::make_shared<ExceptionHook>()),
          pool(std::make_shared<BlockingPool>(options, hook)) {
        lanes.reserve(worker_total);
        for (std::size_t i = 0; i < worker_total; ++i) lanes.push_back(std::make_unique<Lane>());
    }

    void run_worker(Lane& lane) {
        name_this_thread(options.thread_name);
        for (;;) {
            try {
                lane.io.run();
                break;
            } catch (...) {
                hook->report(std::current_exception());
            }
        }
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    }

    // The lane with the fewest running tasks; among equals, the search
    // starts one lane further at each call, so that strands made one after
    // the other before their tasks are spawned still spread out.
    Lane& next_lane() const noexcept {
        const std::size_t start = next.fetch_add(1, std::memory_order_relaxed);
        Lane* best = nullptr;
        std::size_t fewest = 0;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            Lane& lane = *lanes[(start + i) % lanes.size()];
            const std::size_t n = lane.tasks.load(std::memory_order_relaxed);
            if (best == nullptr || n < fewest) best = &lane, fewest = n;
        }
        return *best;
    }

    // The lane whose io_context runs an executor (a strand's too); null for
    // an executor of another context.
    Lane* lane_of(const Runtime::Executor& on) const noexcept {
        auto& context = boost::asio::query(on, boost::asio::execution::context);
        for (const auto& lane : lanes)
            if (&static_cast<boost::asio::execution_context&>(lane->io) == &context)
                return lane.get();
        return nullptr;
    }

    // Counts a task on its lane until it ends.
    struct Counted {
        Lane* lane;
        explicit Counted(Lane* l) : lane(l) {
            if (lane != nullptr) lane->tasks.fetch_add(1, std::memory_order_relaxed);
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() {
            if (lane != nullptr) lane->tasks.fetch_sub(1, std::memory_order_relaxed);
        }
    };

    auto completion(Lane* lane) {
        return [hook = hook, counted = std::make_shared<Counted>(lane)](std::exception_ptr error) {
            if (error) hook->report(error);
        };
    }

    RuntimeOptions options;
    const std::size_t worker_total;
    std::vector<std::unique_ptr<Lane>> lanes;
    mutable std::atomic<std::size_t> next{0};
    std::shared_ptr<ExceptionHook> hook;
    std::shared_ptr<BlockingPool> pool;
    std::vector<std::thread> workers;

    std::mutex mutex;  // guards running, report
    std::condition_variable finished;
    std::size_t running = 0;
    std::optional<ShutdownReport> report;
    std::mutex shutdown_mutex;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->running = impl_->worker_total;
    impl_->workers.reserve(impl_->worker_total);
    for (auto& lane : impl_->lanes)
        impl_->workers.emplace_back([impl = impl_.get(), l = lane.get()] { impl->run_worker(*l); });
}

Runtime::~Runtime() {
    shutdown(Clock::duration::zero());
}

Runtime::Executor Runtime::executor() const noexcept {
    return impl_->next_lane().io.get_executor();
}

boost::asio::strand<Runtime::Executor> Runtime::make_strand() const {
    return boost::asio::make_strand(Executor(impl_->next_lane().io.get_executor()));
}

std::size_t Runtime::worker_count() const noexcept {
    return impl_->worker_total;
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
    Lane& lane = impl_->next_lane();
    boost::asio::co_spawn(lane.io, std::move(task), impl_->completion(&lane));
}

void Runtime::spawn(Executor on, boost::asio::awaitable<void> task) {
    Lane* lane = impl_->lane_of(on);
    boost::asio::co_spawn(std::move(on), std::move(task), impl_->completion(lane));
}

void Runtime::spawn(Executor on, boost::asio::awaitable<void> task, CancelToken cancel) {
    // The cancellation signal is emitted on the task's strand, never
    // concurrently with the task itself.
    Executor strand = boost::asio::make_strand(std::move(on));
    struct Link {
        boost::asio::cancellation_signal signal;
        CancelRegistration registration;
    };
    auto link = std::make_shared<Link>();
    auto counted = std::make_shared<Impl::Counted>(impl_->lane_of(strand));
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            link->signal.slot(), [hook = impl_->hook, link, counted](std::exception_ptr error) {
                if (error && !is_operation_aborted(error)) hook->report(error);
            }));
    link->registration = cancel.on_cancel([strand, weak = std::weak_ptr<Link>(link)] {
        boost::asio::post(strand, [weak] {
            if (auto l = weak.lock()) l->signal.emit(boost::asio::cancellation_type::terminal);
        });
    });
}

bool Runtime::post_blocking(Job job) {
    return impl_->pool->post(std::move(job));
}

void Runtime::set_unhandled_exception_hook(std::function<void(std::exception_ptr)> hook) {
    impl_->hook->set(std::move(hook));
}

bool Runtime::is_shut_down() const noexcept {
    std::lock_guard lock(impl_->mutex);
    return impl_->report.has_value();
}

ShutdownReport Runtime::shutdown(Clock::duration deadline) {
    std::lock_guard serial(impl_->shutdown_mutex);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->report) return *impl_->report;
    }
    const auto until = Clock::now() + std::max(deadline, Clock::duration::zero());
    ShutdownReport report;

    // Without the guard, the workers return once no task is left.
    for (auto& lane : impl_->lanes) lane->work.reset();
    {
        std::unique_lock lock(impl_->mutex);
        report.tasks_finished =
            impl_->finished.wait_until(lock, until, [&] { return impl_->running == 0; });
    }
    if (!report.tasks_finished)
        for (auto& lane : impl_->lanes) lane->io.stop();
    const auto self = std::this_thread::get_id();
    for (auto& worker : impl_->workers) {
        if (worker.get_id() == self)
            worker.detach();  // shut down from a task: cannot wait for ourselves
        else if (worker.joinable())
            worker.join();
    }
    report.blocking_abandoned = impl_->pool->shutdown(until);

    std::lock_guard lock(impl_->mutex);
    impl_->report = report;
    return report;
}

boost::asio::awaitable<void> sleep_until(Clock::time_point at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

boost::asio::awaitable<Result<void, Cancelled>> sleep_until(Clock::time_point at,
                                                            CancelToken cancel) {
    const auto which = co_await select(when_cancelled(cancel), when_deadline(at));
    if (which == 0) co_return Err{Cancelled{}};
    co_return Result<void, Cancelled>{};
}

boost::asio::awaitable<Result<void, Cancelled>> sleep_for(Clock::duration duration,
                                                          CancelToken cancel) {
    return sleep_until(Clock::now() + duration, std::move(cancel));
}

}  // namespace runtime
