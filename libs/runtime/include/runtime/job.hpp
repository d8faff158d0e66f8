/*
 * Hides a callable behind a heap-allocated virtual base, so moving a job only hands over a
 * pointer.
 */
#pragma once
// A move-only `void()` callable (std::function needs copyable targets).

#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

class Job {
  public:
    Job() = default;
    // Excluding Job keeps this template from competing with the move constructor.
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job> &&
                                            std::is_invocable_v<std::decay_t<F>&>,
                                        int> = 0>
    Job(F&& fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    // The target stays in place, so calls may repeat; an empty or moved-from job does nothing.
    void operator()() {
        if (impl_) impl_->call();
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        // Instantiated only when chosen, so move-only callables passed as rvalues still compile.
        explicit Impl(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace runtime
