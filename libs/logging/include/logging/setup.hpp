#pragma once
// The process's log pipeline: the live filter, stderr and the daily file.
//
// Until init() runs, events go to stderr without colours, filtered by
// filter_from_environment(). The application calls init() once at start,
// attach_log_folder() when it knows its log folder, and set_verbose() when
// the settings' switch is read or flipped.

#include <filesystem>
#include <optional>
#include <string>

#include "logging/filter.hpp"
#include "runtime/result.hpp"

namespace logging {

struct Options {
    // When unset, filter_from_environment() decides.
    std::optional<Filter> filter;
    bool from_environment = false;  // with `filter`: treat it as the environment's
    // Colours on stderr when stderr is a terminal; with this set, also only
    // when NO_COLOR is unset.
    bool honour_no_color = true;
    bool stderr_output = true;
};

// Installs the pipeline (replacing the one made on first use).
void init(Options options = {});

// Colours for stderr: a terminal, and (when asked) NO_COLOR unset.
bool stderr_wants_colour(bool honour_no_color);

// Replaces the live filter atomically (any thread).
void set_filter(Filter filter);
Filter current_filter();
// Whether the live filter came from the environment.
bool filter_from_env();

// Switches between the quiet and the verbose filter, unless the filter came
// from the environment (then nothing changes). Logs "log level set" with
// the field `verbose` (target `vellicast::logging`) when it switched.
void set_verbose(bool verbose);

// Starts writing daily files `vellicast.YYYY-MM-DD.log` (UTC dates) into the
// folder, which must exist, keeping the seven newest. Replaces a previous
// file output. Errors: the reason as text.
runtime::Result<void, std::string> attach_log_folder(const std::filesystem::path& folder);
void detach_log_folder();

// Writes buffered output out.
void flush();

}  // namespace logging
