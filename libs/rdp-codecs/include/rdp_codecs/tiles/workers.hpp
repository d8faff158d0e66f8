#pragma once
// How a tile decoder spreads the independent tiles of one call over
// several threads without owning any: whoever uses the decoder may hand it
// `TileWorkers`, which runs one batch of jobs and returns when all are
// done. The decoder stays the only caller of its own state; each job
// touches only its own tiles and the buffers of its lane, and the decoder
// puts the results out in the same order whatever ran where.

#include <cstddef>
#include <type_traits>

namespace rdp_codec::tiles {

// A non-owning reference to a `void(std::size_t job, std::size_t lane)`
// callable, valid for the call it is passed to.
class JobRef {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, JobRef>>>
    JobRef(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, std::size_t job, std::size_t lane) {
              (*static_cast<std::remove_reference_t<F>*>(o))(job, lane);
          }) {}

    void operator()(std::size_t job, std::size_t lane) const { call_(object_, job, lane); }

  private:
    void* object_;
    void (*call_)(void*, std::size_t, std::size_t);
};

class TileWorkers {
  public:
    virtual ~TileWorkers() = default;
    // How many jobs may run at once; lanes are numbered from 0.
    virtual std::size_t lanes() const = 0;
    // Calls job(i, lane) once for every i below `count`, with lane below
    // lanes(), and returns when all have returned. Jobs of one lane never
    // run at the same time.
    virtual void run(std::size_t count, JobRef job) = 0;
};

// Every job on the calling thread, one after another.
class InlineWorkers final : public TileWorkers {
  public:
    std::size_t lanes() const override { return 1; }
    void run(std::size_t count, JobRef job) override {
        for (std::size_t i = 0; i < count; ++i) job(i, 0);
    }
};

}  // namespace rdp_codec::tiles
