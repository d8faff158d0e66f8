#pragma once
// The process-wide pipeline behind the facade (private to the library).

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "logging/filter.hpp"
#include "logging/setup.hpp"

namespace logging::detail {

std::string escape_message(std::string_view text);

// The formatter of both outputs: UTC time, the level padded to five, the body.
std::unique_ptr<spdlog::formatter> make_line_formatter();

class Pipeline {
  public:
    static Pipeline& instance();

    void configure(Options options);
    void set_filter(Filter filter, bool from_environment);
    // Installs one of two filters that are made once and reused, so that the
    // verbose switch can be flipped any number of times without growth.
    void set_verbose_filter(bool verbose);
    const Filter* filter() const { return filter_.load(std::memory_order_acquire); }
    bool filter_from_environment() const { return from_env_.load(); }

    void add_capture(testing::Capture* capture);
    void remove_capture(testing::Capture* capture);
    bool captures_want(Level level, std::string_view target) const;

    runtime::Result<void, std::string> attach_folder(const std::filesystem::path& folder);
    void detach_folder();
    void flush();

    void write(const Span* span, Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields);

    // Time stamps come from here; tests move the clock to cross days.
    void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

  private:
    Pipeline();
    void update_most_verbose();
    std::chrono::system_clock::time_point now() const;

    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs_;
    std::shared_ptr<spdlog::logger> logger_;
    void install(const Filter* filter, bool from_environment);

    // Filters are immutable and never freed once installed: readers use the
    // pointer without a lock or a reference count. Only set_filter() with a
    // new filter adds one.
    std::atomic<const Filter*> filter_{nullptr};
    std::vector<std::unique_ptr<const Filter>> installed_;  // guarded by mutex_
    const Filter* quiet_ = nullptr;                         // guarded by mutex_
    const Filter* verbose_ = nullptr;                       // guarded by mutex_
    std::atomic<bool> from_env_{false};

    mutable std::mutex mutex_;  // guards the sinks below, captures_, clock_
    std::shared_ptr<spdlog::sinks::sink> stderr_sink_;
    std::shared_ptr<spdlog::sinks::sink> file_sink_;
    std::vector<testing::Capture*> captures_;
    std::atomic<std::size_t> capture_count_{0};
    std::function<std::chrono::system_clock::time_point()> clock_;
};

}  // namespace logging::detail
