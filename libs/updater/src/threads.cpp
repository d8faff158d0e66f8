/*
 * Runs work on background threads that one registry owns until they are joined. Each start first
 * clears away the threads that have finished, then adds the new one. At process exit the
 * registry's destructor raises the flag that stopping() reads and waits for the rest, so long work
 * has to poll stopping() or it holds up the exit.
 */
#include "threads.hpp"

#include <pthread.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace updater::threads {

namespace {

std::atomic<bool> exiting{false};

struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Made at the first start, so destroyed before what the threads use (the
// logging and the UI queue, made earlier).
class Registry {
  public:
    ~Registry() {
        // Set before the joins, so that the threads waited for below can see it and give up.
        exiting = true;
        std::list<Running> all;
        {
            std::lock_guard lock(mutex_);
            // Taking the list out lets the joins run without holding the mutex.
            all.swap(running_);
        }
        for (auto& r : all) r.thread.join();
    }

    runtime::Result<void, std::string> start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        running_.remove_if([](Running& r) {
            if (!r.done->load()) return false;
            // The work is done by now, so this wait is short. It is still needed: destroying a
            // joinable std::thread ends the process.
            r.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread t([work = std::move(work), done] {
                pthread_setname_np(pthread_self(), "vellicast-upd");
                work();
                done->store(true);
            });
            running_.push_back(Running{std::move(t), std::move(done)});
        } catch (const std::system_error& e) {
            return runtime::Err{std::string(e.what())};
        }
        return {};
    }

  private:
    std::mutex mutex_;
    std::list<Running> running_;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

runtime::Result<void, std::string> start(std::function<void()> work) {
    return registry().start(std::move(work));
}

bool stopping() {
    return exiting.load();
}

}  // namespace updater::threads
