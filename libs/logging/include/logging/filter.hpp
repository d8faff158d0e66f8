#pragma once
// The directive filter: "info,vnc_engine=debug,vnc_engine::decode=trace".
//
// A directive is `level`, `target=level` or `target` (meaning trace for that
// target). Levels: off, error, warn, info, debug, trace (any case), or 0-5 in
// that order. Targets are module paths; a directive applies to its target and
// every path below it (`vnc_engine` covers `vnc_engine::session` but not
// `vnc_engine_x`), and the longest matching directive decides. Without a bare
// level, events of unmatched targets are logged from error up. Whitespace
// around directives is ignored; empty items are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"
#include "runtime/result.hpp"

namespace logging {

// A filter level: a Level, or Off.
enum class LevelFilter : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Off = 5
};

struct FilterError {
    std::string message;
    bool operator==(const FilterError&) const = default;
};

class Filter {
  public:
    // Logs info and above everywhere.
    Filter();

    static runtime::Result<Filter, FilterError> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The level filter that applies to a target.
    LevelFilter level_for(std::string_view target) const noexcept;
    // The most verbose level any directive lets through.
    LevelFilter most_verbose() const noexcept;

    // The directives as given, normalised ("info,vnc_engine=debug").
    std::string to_string() const;

  private:
    struct Directive {
        std::string target;  // empty: the default
        LevelFilter level;
    };
    std::vector<Directive> directives_;  // longest target first
    LevelFilter default_level_ = LevelFilter::Info;
};

// The filter at start-up: VELLICAST_LOG if it is set and parses, else
// SPDLOG_LEVEL if it is set and parses, else "info".
struct EnvFilterChoice {
    Filter filter;
    // True when the filter came from one of the variables; then the verbose
    // switch leaves it alone.
    bool from_environment = false;
    std::string source;  // "VELLICAST_LOG", "SPDLOG_LEVEL" or "default"
};
EnvFilterChoice filter_from_environment();
// The same choice from given variable values (nullptr: unset); for tests.
EnvFilterChoice choose_filter(const char* vellicast_log, const char* spdlog_level);

// The quiet filter ("info") and the verbose one: debug for the application,
// both engines, media, discovery and the connection store.
std::string_view quiet_directives() noexcept;
std::string_view verbose_directives() noexcept;

}  // namespace logging
