/*
 * Parses directive lists such as "info,vnc_engine=debug" into a default level and per-target
 * levels, and decides which events pass. parse() leaves the directives unique and sorted longest
 * target first; level_for() depends on that order, because it returns the first one that covers
 * the target. choose_filter() runs parse() on the environment's values in turn and falls back to a
 * default-constructed filter.
 */
#include "logging/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace logging {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Accepts the names in any letter case and the digits 0 to 5. The digits run from silent to
// verbose, against the numeric order that enabled() and most_verbose() rely on.
std::optional<LevelFilter> parse_level(std::string_view text) {
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::pair<std::string_view, LevelFilter> names[] = {
        {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
        {"0", LevelFilter::Off},     {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
        {"3", LevelFilter::Info},    {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace},
    };
    for (const auto& [name, level] : names)
        if (lower == name) return level;
    return std::nullopt;
}

// Each pass consumes one non-empty segment and the "::" after it. "a::b" passes; "a:b", "::a" and
// "a::" fail, and so does empty text.
bool valid_target(std::string_view target) {
    // Module paths: identifier segments joined by "::".
    std::size_t i = 0;
    while (i < target.size()) {
        const std::size_t start = i;
        while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                                     target[i] == '_' || target[i] == '-' || target[i] == '.'))
            ++i;
        if (i == start) return false;
        if (i == target.size()) return true;
        if (target.substr(i, 2) != "::") return false;
        i += 2;
        if (i == target.size()) return false;
    }
    return !target.empty();
}

// `target` equals `prefix` or lies below it in the module tree.
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // The match must end at a segment border: "vnc" covers "vnc" and "vnc::io" but not
    // "vnc_engine".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string_view level_name(LevelFilter level) {
    switch (level) {
        case LevelFilter::Trace:
            return "trace";
        case LevelFilter::Debug:
            return "debug";
        case LevelFilter::Info:
            return "info";
        case LevelFilter::Warn:
            return "warn";
        case LevelFilter::Error:
            return "error";
        case LevelFilter::Off:
            return "off";
    }
    return "info";
}

}  // namespace

Filter::Filter() = default;

runtime::Result<Filter, FilterError> Filter::parse(std::string_view directives) {
    Filter filter;
    filter.default_level_ = LevelFilter::Error;  // unmatched targets without a bare level
    bool any = false;
    std::size_t pos = 0;
    while (pos <= directives.size()) {
        // Without a further comma this is the end of the text, so pos becomes size + 1 and the
        // loop ends. A trailing comma adds just one empty item, which is skipped.
        const std::size_t comma = std::min(directives.find(',', pos), directives.size());
        const std::string_view item = trim(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        any = true;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is tried as a level first: "debug" sets the default, and the last such
            // word wins. Another valid word is a target logged at trace.
            if (auto level = parse_level(item)) {
                filter.default_level_ = *level;
                continue;
            }
            if (!valid_target(item))
                return runtime::Err{FilterError{fmt::format("invalid directive \"{}\"", item)}};
            filter.directives_.push_back({std::string(item), LevelFilter::Trace});
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        const std::string_view level_text = trim(item.substr(eq + 1));
        if (!valid_target(target))
            return runtime::Err{FilterError{fmt::format("invalid target in \"{}\"", item)}};
        const auto level = parse_level(level_text);
        if (!level) return runtime::Err{FilterError{fmt::format("invalid level in \"{}\"", item)}};
        filter.directives_.push_back({std::string(target), *level});
    }
    // Blank text or lone commas count as an error, so choose_filter() goes on to its next source.
    if (!any) return runtime::Err{FilterError{"no directives"}};
    // Longest target first; a later directive for the same target wins.
    std::vector<Directive> unique;
    // Walking backwards keeps the last directive for each target. For "a=info,bb=warn,a=debug" it
    // collects a=debug, bb=warn; after the reversal and the sort the list is bb=warn, a=debug.
    for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Directive& d) { return d.target == it->target; }))
            unique.push_back(*it);
    }
    std::reverse(unique.begin(), unique.end());
    std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    filter.directives_ = std::move(unique);
    return filter;
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
    // Targets that cover the same name are nested in one another, so the longest is the most
    // specific. With "a=warn,a::b=trace", "a::b::c" gets trace and "a::c" gets warn.
    for (const auto& d : directives_)
        if (covers(d.target, target)) return d.level;
    return default_level_;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    // Both enums must share one numeric scale that rises with severity, with Off above every
    // Level.
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(level_for(target));
}

LevelFilter Filter::most_verbose() const noexcept {
    LevelFilter most = default_level_;
    for (const auto& d : directives_) most = std::min(most, d.level);
    return most;
}

// The default is written even if the parsed text had none: "a=debug" comes back as
// "error,a=debug".
std::string Filter::to_string() const {
    std::string out(level_name(default_level_));
    // Shortest first reads naturally ("info,a=debug,a::b=trace").
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it)
        out += fmt::format(",{}={}", it->target, level_name(it->level));
    return out;
}

// A null pointer stands for an unset variable, and a value that fails to parse is passed over in
// the same way. The flag true marks the choice as the environment's, which makes set_verbose()
// leave it alone.
EnvFilterChoice choose_filter(const char* vellicast_log, const char* spdlog_level) {
    if (vellicast_log != nullptr) {
        if (auto f = Filter::parse(vellicast_log); f.is_ok())
            return {std::move(f).value(), true, "VELLICAST_LOG"};
    }
    if (spdlog_level != nullptr) {
        if (auto f = Filter::parse(spdlog_level); f.is_ok())
            return {std::move(f).value(), true, "SPDLOG_LEVEL"};
    }
    return {Filter(), false, "default"};
}

EnvFilterChoice filter_from_environment() {
    return choose_filter(std::getenv("VELLICAST_LOG"), std::getenv("SPDLOG_LEVEL"));
}

std::string_view quiet_directives() noexcept {
    return "info";
}

std::string_view verbose_directives() noexcept {
    return "info,vellicast=debug,vnc_engine=debug,apple_media=debug,media_linux=debug,"
           "rdp_engine=debug,lan_discovery=debug,bonjour_discovery=debug,connection_store=debug";
}

}  // namespace logging
