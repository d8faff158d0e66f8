// A part's way back to itself from a job that ends later or on another
// thread: the job runs on the UI thread with the part, if the part is still
// there by then. Parts are made, used and destroyed on the UI thread; a link
// may be copied to any thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "app/ui_thread.hpp"

namespace vellicast::app {

template <class Part>
class UiLink {
  public:
    // Links nothing: every job is dropped.
    UiLink() = default;
    UiLink(std::weak_ptr<const void> alive, Part* part) : alive_(std::move(alive)), part_(part) {}
    // A link to a part through one of its bases.
    template <class Derived, std::enable_if_t<std::is_convertible_v<Derived*, Part*>, int> = 0>
    UiLink(const UiLink<Derived>& other) : alive_(other.alive()), part_(other.part()) {}

    // Queues `operation(part)` on the UI event loop; from any thread. False,
    // with the job dropped, when the loop takes no more jobs.
    template <class F>
    bool post(F&& operation) const {
        return post_job(
            UiJob([alive = alive_, part = part_, operation = std::forward<F>(operation)]() mutable {
                if (alive.expired()) return;
                operation(*part);
            }));
    }

    // Runs `operation(part)` now, if the part is still there; UI thread only.
    template <class F>
    void with(F&& operation) const {
        if (alive_.expired()) return;
        std::forward<F>(operation)(*part_);
    }

    const std::weak_ptr<const void>& alive() const { return alive_; }
    Part* part() const { return part_; }

  private:
    std::weak_ptr<const void> alive_;
    Part* part_ = nullptr;
};

// Held by a part (its last member, so that it goes first): while it lives,
// the links it made reach the part.
class UiLifetime {
  public:
    UiLifetime() = default;
    UiLifetime(const UiLifetime&) = delete;
    UiLifetime& operator=(const UiLifetime&) = delete;

    template <class Part>
    UiLink<Part> link(Part& part) const {
        return UiLink<Part>(token_, &part);
    }

  private:
    std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace vellicast::app
