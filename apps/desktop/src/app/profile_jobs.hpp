// Blocking jobs that change one saved host, run one after another per host.
// Every change to a saved host after it was opened (a password saved, a
// certificate remembered, the last-connected time) goes through here as one
// update in place of the store, so none of them can undo another.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/job.hpp"

namespace runtime {
class Runtime;
}

namespace vellicast::app {

class ProfileJobs : public std::enable_shared_from_this<ProfileJobs> {
  public:
    // Null runtime: jobs are dropped (no blocking pool to run them).
    static std::shared_ptr<ProfileJobs> create(runtime::Runtime* runtime);

    // Queues a job for the saved host `key`; it runs on the blocking pool
    // after every job queued before it for the same key. False (the job
    // dropped) when the pool takes no more work.
    bool submit(const std::string& key, runtime::Job job);

    // Keys with queued or running jobs (for tests).
    std::size_t busy() const;

  private:
    explicit ProfileJobs(runtime::Runtime* runtime) : runtime_(runtime) {}
    void drain(const std::string& key);

    runtime::Runtime* runtime_;
    mutable std::mutex mutex_;
    // A key is present while a drainer runs for it.
    std::map<std::string, std::deque<runtime::Job>> queues_;
};

}  // namespace vellicast::app
