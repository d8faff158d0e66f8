#pragma once
// The update feed: a JSON document naming the offered version, its release
// notes and date, and where the archive is with its signature and format,
// either at the top level or per platform under "platforms".
//
//   {"version": "1.0.108", "notes": "…", "pub_date": "2027-01-05T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…",
//                                   "format": "app"}}}
//
// The feed itself is not signed (only the archive is): the version it offers
// is installed only when the archive's signature names the same one in its
// trusted comment (update.hpp), so a feed cannot pass off an older signed
// archive as a newer release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "updater/version.hpp"

namespace updater {

// A feed larger than this is refused before it is parsed.
inline constexpr std::uint64_t kMaxFeedBytes = 1 << 20;

enum class ArchiveFormat : std::uint8_t { App, Nsis, Wix, AppImage };

struct FeedRelease {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

struct FeedDownload {
    std::string url;
    std::string signature;
    ArchiveFormat format = ArchiveFormat::App;
};

// The version part, read first: an update exists only for a newer version,
// whatever else the feed holds. Leading "v" characters of the version are
// skipped.
runtime::Result<FeedRelease, std::string> read_release(std::string_view json);

// The archive's address, signature and format: from the "platforms" entry
// named `platform` when "platforms" is present, else from the top level.
runtime::Result<FeedDownload, std::string> read_download(std::string_view json,
                                                         std::string_view platform);

}  // namespace updater
