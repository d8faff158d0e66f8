#pragma once
// Daily log files: `<prefix>.YYYY-MM-DD.<suffix>` by the UTC date of each
// event. When a day's file is opened, the oldest files of that name pattern
// are removed so that at most `keep` remain (the open one included). Only
// names of exactly that pattern are ever removed.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/result.hpp"

namespace logging::detail {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Config {
        std::filesystem::path folder;
        std::string prefix = "vellicast";
        std::string suffix = "log";
        std::size_t keep = 7;
    };

    // Opens the file of `now`'s day at once, so that a folder that cannot be
    // written is reported here.
    static runtime::Result<std::shared_ptr<DailyFileSink>, std::string> open(
        Config config, std::chrono::system_clock::time_point now);
    ~DailyFileSink() override;

    // "vellicast.2026-12-14.log" for that UTC day.
    static std::string file_name(const Config& config, std::chrono::sys_days day);
    std::filesystem::path current_path() const;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    explicit DailyFileSink(Config config) : config_(std::move(config)) {}
    // Opens the day's file and prunes old ones; keeps the previous file on failure.
    runtime::Result<void, std::string> roll(std::chrono::sys_days day);
    void prune();
    bool matches_pattern(const std::string& name) const;

    Config config_;
    int fd_ = -1;
    std::chrono::sys_days day_{};
    std::filesystem::path path_;
    std::chrono::system_clock::time_point retry_after_{};
};

}  // namespace logging::detail
