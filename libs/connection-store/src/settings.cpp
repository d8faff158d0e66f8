/*
 * Reads and writes the application settings as settings.json. load always returns usable settings,
 * adding warnings when the file cannot be read or understood. save orders concurrent writers by a
 * generation number taken before the mutex in shared_, so an older change that arrives late cannot
 * replace a newer one. The mutex also guards the record of the last generation written.
 */
#include "connection_store/settings.hpp"

#include <fmt/format.h>

#include "fields.hpp"
#include "files.hpp"
#include "json/records.hpp"

namespace connection_store {

using json::Failure;
using json::Field;
using json::Value;

runtime::Result<AppSettings, std::string> parse_settings(std::span<const std::uint8_t> bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return runtime::Err{parsed.error()};
    AppSettings s;
    // Makes an optional boolean field. A missing key leaves the target at its AppSettings default,
    // which lets files without a newer flag still load. The reader holds a reference into s, so s
    // must outlive the table.
    auto flag = [](std::string_view name, bool& target) {
        return Field{name, false, [&target](const Value& x) -> Failure {
                         auto b = json::read_bool(x);
                         if (!b) return b.error();
                         target = *b;
                         return std::nullopt;
                     }};
    };
    std::vector<Field> f = {
        {"schema_version", true,
         [&](const Value& x) -> Failure {
             auto n = json::read_unsigned(x, 0xFFFF'FFFF, "u32");
             if (!n) return n.error();
             s.schema_version = static_cast<std::uint32_t>(*n);
             return std::nullopt;
         }},
        flag("discovery_enabled", s.discovery_enabled),
        flag("check_rdp_port", s.check_rdp_port),
        flag("verbose_logging", s.verbose_logging),
        flag("force_h264", s.force_h264),
    };
    if (auto e = json::read_struct(*parsed, "struct AppSettings", f, json::KeyRule::Unique)) {
        return runtime::Err{*e};
    }
    return s;
}

runtime::Result<std::string, std::string> write_settings(const AppSettings& s) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schema_version"] = s.schema_version;
    doc["discovery_enabled"] = s.discovery_enabled;
    doc["check_rdp_port"] = s.check_rdp_port;
    doc["verbose_logging"] = s.verbose_logging;
    doc["force_h264"] = s.force_h264;
    return fields::pretty(doc);
}

SettingsStore::SettingsStore(const std::filesystem::path& data_folder)
    : path_(data_folder / "settings.json"), shared_(std::make_unique<Shared>()) {}

SettingsLoad SettingsStore::load() const {
    SettingsLoad result;
    auto bytes = files::read_all(path_);
    if (!bytes) {
        // A missing file is the normal first start, so defaults are returned without a warning.
        if (bytes.error().code != ENOENT) result.warnings.push_back(bytes.error().text);
        return result;
    }
    auto parsed =
        parse_settings({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!parsed) {
        result.warnings.push_back(fmt::format("settings.json is not readable: {}", parsed.error()));
        return result;
    }
    // Another version is only reported: the flags that were read still take effect below.
    if (parsed->schema_version != 1) {
        result.warnings.push_back(fmt::format(
            "settings schema {} is not understood; defaults were used for unknown values",
            parsed->schema_version));
    }
    result.settings = *parsed;
    return result;
}

// Take a number when the change is made and pass it to save later; the numbers then follow the
// order of the changes, not of the writes.
std::uint64_t SettingsStore::next_generation() noexcept {
    return ++shared_->generations;
}

runtime::Result<void, StoreError> SettingsStore::save(const AppSettings& settings) {
    return save(settings, next_generation());
}

runtime::Result<void, StoreError> SettingsStore::save(const AppSettings& settings,
                                                      std::uint64_t generation) {
    AppSettings copy = settings;
    // Whatever version was loaded, the file is written as version 1, the layout write_settings
    // produces.
    copy.schema_version = 1;
    auto bytes = write_settings(copy);
    if (!bytes) return runtime::Err{StoreError::serialize(bytes.error())};
    std::lock_guard lock(shared_->mutex);
    // Suppose generations 1 and 2 are saved and 2 gets the mutex first. Then 1 <= 2 holds, and the
    // late save returns success without touching the file.
    if (generation <= shared_->written_generation) return {};
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(path_.parent_path()));
    const std::uint64_t counter = ++shared_->counter;
    if (auto w = atomic::write_atomically(path_, *bytes, counter); !w) {
        return runtime::Err{StoreError::from_io(path_, w.error())};
    }
    // Set only after the write succeeded, so a failed save can be tried again with the same
    // generation.
    shared_->written_generation = generation;
    return {};
}

}  // namespace connection_store
