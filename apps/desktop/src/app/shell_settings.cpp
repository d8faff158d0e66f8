/*
 * Keeps the sidebar's open state and width in a small JSON file in the data folder. Loading reads
 * the whole file, parses and checks it, and falls back to a default ShellSettings when either step
 * fails, so callers get a usable value and no error. Saving runs the other way, turning the
 * settings into text and handing it to the connection store's atomic writer. Widths pass through
 * one clamping rule in both parse and normalized, while serialize and save write what they are
 * given.
 */
#include "logging/log.hpp"

#include "app/shell_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellicast::shell_settings {

// Gives each write made through write_atomically its own number, starting at 0; atomic, so writes
// on different threads cannot draw the same one.
std::atomic<std::uint64_t> WRITES{0};

namespace {

constexpr std::string_view kTarget = "vellicast::shell_settings";
// 1 MiB. A file of exactly 1,048,576 bytes is still read; one more byte ends in EFBIG.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string format_width(float width) {
    char buffer[64];
    // Shortest text that reads back as the same float, never in exponent form.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, width, std::chars_format::fixed);
    if (ec != std::errc()) return "300.0";
    std::string text(buffer, end);
    // A whole number gets a decimal part: 300 is written as 300.0, while 287.5 stays as it is.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// The whole file, or the errno of the failed step.
runtime::Result<std::string, int> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runtime::Err{errno};
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal came before any data was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            // Copied before close, which may set errno itself.
            const int error = errno;
            ::close(fd);
            return runtime::Err{error};
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
        // The real file is under a hundred bytes; refuse to slurp a huge one.
        if (out.size() > kMaxFileBytes) {
            ::close(fd);
            return runtime::Err{EFBIG};
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

// NaN has to be caught before std::clamp, which would hand it back unchanged because its
// comparisons with the bounds are false.
float clamp_width(float width) noexcept {
    // Not finite wins over the clamps: an infinite width is not "very wide".
    if (!std::isfinite(width)) return kDefaultWidth;
    return std::clamp(width, kMinWidth, kMaxWidth);
}

ShellSettings normalized(bool sidebar_open, float sidebar_width) noexcept {
    return ShellSettings{1, sidebar_open, clamp_width(sidebar_width)};
}

// The doubled braces are fmt's escapes for single ones. The text ends at the closing brace,
// without a newline.
std::string serialize(const ShellSettings& settings) {
    return fmt::format(
        "{{\n  \"schema_version\": {},\n  \"sidebar_open\": {},\n  \"sidebar_width\": {}\n}}",
        settings.schema_version, settings.sidebar_open ? "true" : "false",
        format_width(settings.sidebar_width));
}

runtime::Result<ShellSettings, std::string> parse(std::string_view bytes) {
    using nlohmann::json;
    // Repeated top-level keys are an error; the parser would keep the last.
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    // Counts open objects and arrays, so keys of the outermost object are seen at depth 1. In
    // {"a": {"b": 1}, "b": 2} the inner b is at depth 2 and does not clash with the outer one.
    int depth = 0;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                ++depth;
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                --depth;
                break;
            case json::parse_event_t::key:
                if (depth == 1 && parsed.is_string()) {
                    const std::string& key = parsed.get_ref<const std::string&>();
                    if (!seen.insert(key).second && !duplicate) duplicate = key;
                }
                break;
            case json::parse_event_t::value:
                break;
        }
        // True keeps the parsed element; the callback only watches and drops nothing.
        return true;
    };
    json doc;
    try {
        // The last two arguments make errors throw and comments in the file count as errors.
        doc = json::parse(bytes.begin(), bytes.end(), watch, true, false);
    } catch (const json::exception& e) {
        std::string message = e.what();
        // The reader's own prefix ("[json.exception.parse_error.101] ") says
        // nothing to a reader of the log; the rest names the place.
        if (auto close = message.find("] ");
            message.starts_with("[json.") && close != std::string::npos) {
            message.erase(0, close + 2);
        }
        // Never echo the file's bytes into the log.
        if (auto last = message.find("; last read:"); last != std::string::npos) {
            message.erase(last);
        }
        return runtime::Err{std::move(message)};
    }
    if (!doc.is_object()) {
        return runtime::Err{std::string("invalid type: expected a JSON object")};
    }
    if (duplicate) return runtime::Err{fmt::format("duplicate field `{}`", *duplicate)};
    // Checked before the lookups below, since operator[] on a non-const object would insert a null
    // for a missing key. Keys beyond these three are ignored.
    for (const char* key : {"schema_version", "sidebar_open", "sidebar_width"}) {
        if (!doc.contains(key)) return runtime::Err{fmt::format("missing field `{}`", key)};
    }
    const json& version = doc["schema_version"];
    // The range is tested in the type the number is stored in: read as signed,
    // 18446744073709551615 would turn into -1. A version written as 1.0 is a float and is refused.
    if (!version.is_number_integer() ||
        (version.is_number_unsigned()
             ? version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
             : version.get<std::int64_t>() < 0 ||
                   version.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())) {
        return runtime::Err{
            std::string("invalid value for `schema_version`: expected an integer from 0 to "
                        "4294967295")};
    }
    const json& open = doc["sidebar_open"];
    if (!open.is_boolean()) {
        return runtime::Err{std::string("invalid type for `sidebar_open`: expected a boolean")};
    }
    const json& width = doc["sidebar_width"];
    if (!width.is_number()) {
        return runtime::Err{std::string("invalid type for `sidebar_width`: expected a number")};
    }
    // A number too large for a float becomes infinite, which the width
    // rule then replaces.
    const float w = static_cast<float>(width.get<double>());
    // The file's version is only checked, not carried over: a file with version 7 still yields 1.
    return ShellSettings{1, open.get<bool>(), clamp_width(w)};
}

ShellSettings ShellSettings::load(const std::filesystem::path& data_folder) {
    const std::filesystem::path path = data_folder / kFileName;
    auto bytes = read_whole(path);
    if (!bytes) {
        // No file yet is an ordinary case, so it gives the defaults without a warning.
        if (bytes.error() == ENOENT) return {};
        logging::warn(kTarget,
                      fmt::format("the shell settings could not be read: {}",
                                  connection_store::IoError::from_errno(bytes.error()).text),
                      logging::field("path", path.string()));
        return {};
    }
    auto parsed = parse(*bytes);
    if (!parsed) {
        logging::warn(kTarget, fmt::format("the shell settings are malformed: {}", parsed.error()),
                      logging::field("path", path.string()));
        return {};
    }
    return *parsed;
}

runtime::Result<void, connection_store::IoError> write_atomically(
    const std::filesystem::path& target, std::string_view bytes) {
    const std::uint64_t counter = WRITES.fetch_add(1);
    return connection_store::atomic::write_atomically(target, bytes, counter);
}

runtime::Result<void, connection_store::IoError> save(const std::filesystem::path& data_folder,
                                                      const ShellSettings& settings) {
    return write_atomically(data_folder / kFileName, serialize(settings));
}

}  // namespace vellicast::shell_settings
