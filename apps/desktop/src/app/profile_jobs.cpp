/*
 * Runs jobs of the same key in the order they came, with a queue for each key. A key's presence in
 * the map marks its drainer: the first submit creates the entry and posts drain, later ones only
 * append.
 */
#include "app/profile_jobs.hpp"

#include "runtime/runtime.hpp"

namespace vellicast::app {

std::shared_ptr<ProfileJobs> ProfileJobs::create(runtime::Runtime* runtime) {
    return std::shared_ptr<ProfileJobs>(new ProfileJobs(runtime));
}

bool ProfileJobs::submit(const std::string& key, runtime::Job job) {
    if (runtime_ == nullptr) return false;
    {
        std::lock_guard lock(mutex_);
        auto found = queues_.find(key);
        if (found != queues_.end()) {
            // A drainer runs for this key; it takes the job after the others.
            found->second.push_back(std::move(job));
            return true;
        }
        queues_[key].push_back(std::move(job));
    }
    auto self = shared_from_this();
    if (runtime_->post_blocking([self, key] { self->drain(key); })) return true;
    std::lock_guard lock(mutex_);
    queues_.erase(key);
    return false;
}

void ProfileJobs::drain(const std::string& key) {
    for (;;) {
        runtime::Job job;
        {
            std::lock_guard lock(mutex_);
            auto found = queues_.find(key);
            if (found == queues_.end()) return;
            // Checked and erased under one lock, so a submit either adds its job before this check
            // or finds no key and posts a new drainer.
            if (found->second.empty()) {
                queues_.erase(found);
                return;
            }
            job = std::move(found->second.front());
            found->second.pop_front();
        }
        // Run without the lock, so a long job does not hold up submit or busy.
        job();
    }
}

std::size_t ProfileJobs::busy() const {
    std::lock_guard lock(mutex_);
    return queues_.size();
}

}  // namespace vellicast::app
