// The window-shell state (sidebar shown, sidebar width) kept between runs in
// "window-shell.json" in the data folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "connection_store/atomic.hpp"
#include "runtime/result.hpp"

namespace vellicast::shell_settings {

inline constexpr std::string_view kFileName = "window-shell.json";
inline constexpr float kMinWidth = 230.0f;
inline constexpr float kMaxWidth = 560.0f;
inline constexpr float kDefaultWidth = 300.0f;

// Numbers the temporary files of this process's writes.
extern std::atomic<std::uint64_t> WRITES;

struct ShellSettings {
    std::uint32_t schema_version = 1;
    bool sidebar_open = true;
    float sidebar_width = kDefaultWidth;  // logical pixels, within 230..560

    // Reads the file in the data folder; every problem gives the defaults
    // (with one warn line, none for a missing file).
    static ShellSettings load(const std::filesystem::path& data_folder);

    bool operator==(const ShellSettings&) const = default;
};

// Below 230 is 230, above 560 is 560, anything not finite is 300.
float clamp_width(float width) noexcept;

// The settings with the width rule applied and schema version 1.
ShellSettings normalized(bool sidebar_open, float sidebar_width) noexcept;

// The file's bytes: two-blank indentation, keys in order, the width always
// with a fractional part, no newline after the closing brace.
std::string serialize(const ShellSettings& settings);

// Reads the file's bytes; the error names what is wrong (a key by name).
runtime::Result<ShellSettings, std::string> parse(std::string_view bytes);

// Replaces the target with exactly these bytes (temporary file beside it,
// flushed, renamed), numbering the temporary with WRITES.
runtime::Result<void, connection_store::IoError> write_atomically(
    const std::filesystem::path& target, std::string_view bytes);

// Serialises the settings and writes them to the file in the data folder.
runtime::Result<void, connection_store::IoError> save(const std::filesystem::path& data_folder,
                                                      const ShellSettings& settings);

}  // namespace vellicast::shell_settings
