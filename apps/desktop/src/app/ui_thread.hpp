// The two ways to reach the App: with_app on the UI thread, post from any
// thread. The App lives in a slot of the UI thread; operations get their own
// reference to it, so an operation may call with_app again, post, or even
// uninstall the App while it runs.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/job.hpp"

namespace vellicast::app {

class App;

// A move-only job for the UI thread.
using UiJob = runtime::Job;

// Puts the App into this thread's slot (dropping one that was there).
void install(std::shared_ptr<App> app);
// Takes the App out of the slot; empty when there was none.
std::shared_ptr<App> uninstall();
// The App in this thread's slot, as a new reference (empty when none).
std::shared_ptr<App> installed();

// Runs the operation with the App, if one is installed on this thread.
template <class F>
void with_app(F&& operation) {
    // Our own reference: the slot may be emptied while the operation runs.
    std::shared_ptr<App> app = installed();
    if (!app) return;
    std::forward<F>(operation)(*app);
}

// The UI event loop's end for other threads. open() makes it accept jobs
// (before the loop runs they wait for it); close() refuses every later job
// and drops the ones still queued. Both on the UI thread.
namespace event_loop {
void open();
void close();
bool is_open();
}  // namespace event_loop

// Queues a job on the UI event loop, in FIFO order. False, with the job
// dropped, when there is no loop or it is gone.
bool post_job(UiJob job);

// Queues an operation on the App: it runs later on the UI thread through
// with_app (and does nothing if no App is installed then).
template <class F>
bool post(F&& operation) {
    return post_job(UiJob([op = std::forward<F>(operation)]() mutable { with_app(op); }));
}

// The clipboard bridge's way onto the UI thread: like post, without the App.
class UiMainThread {
  public:
    bool run(UiJob job) { return post_job(std::move(job)); }
};

}  // namespace vellicast::app
