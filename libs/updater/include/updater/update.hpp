#pragma once
// The update check and the download with its verification and installation,
// each on a thread of its own named "vellicast-upd", and the relaunch after
// the program's event loop has ended. Every step is reported as an
// UpdateEvent to the sink the caller gives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "updater/feed.hpp"
#include "updater/http.hpp"
#include "updater/install.hpp"

namespace updater {

// An archive larger than this is refused before and while it is read.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

// The check's failure in a build made without an update server.
inline constexpr std::string_view kNoUpdateServer = "this build has no update server";

// The release a signature is for. The feed is not signed, so the version it
// offers is believed only when the archive's signature names it too: the
// signer writes "vellicast <version> <platform>" as minisign's trusted
// comment (`minisign -S -t "vellicast 1.0.108 linux-x86_64" -m <archive>`),
// which the global signature covers.
struct SignedRelease {
    Version version;
    std::string platform;
};
std::string release_comment(const Version& version, std::string_view platform);
runtime::Result<SignedRelease, std::string> read_release_comment(std::string_view comment);

// The step at which an update failed; numbered like the card's stages.
enum class Stage : std::uint8_t { Check = 0, Download = 1, Install = 2 };
std::string_view stage_name(Stage stage);

// Where and how this build looks for updates. The base address and the key
// are deployment values.
struct Settings {
    std::string running_version;
    std::string base_url;              // the feed is "{base}/update/{target}.json"
    std::string target;                // also the feed's platform key
    std::string public_key;            // Base64 of a minisign public-key file
    std::filesystem::path executable;  // the program's folder derives from it
    TransferSettings transfer;
    std::string user_agent;
};

// An update the check found, with everything its download needs.
struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
    ArchiveFormat format = ArchiveFormat::App;
    std::filesystem::path bundle;  // the program's folder that the update replaces
    std::string running_version;   // the signed release must be newer
    std::string platform;          // and be for this platform
    std::string public_key;
    std::vector<std::pair<std::string, std::string>> headers;
    TransferSettings transfer;
    std::string user_agent;
};

struct CheckFinished {
    std::optional<Offer> offer;
};
struct Progress {
    std::uint8_t percent = 0;
};
struct Downloaded {};
struct Installed {
    std::filesystem::path bundle;
};
struct Failed {
    Stage stage = Stage::Check;
    std::string text;
};
using UpdateEvent = std::variant<CheckFinished, Progress, Downloaded, Installed, Failed>;
using EventSink = std::function<void(UpdateEvent)>;

// The whole check on the calling thread; one event. It first clears what an
// interrupted installation left beside the program's folder.
UpdateEvent check_now(const Settings& settings, HttpClient& http);
// Download, verification and installation on the calling thread: zero or
// more Progress, then Downloaded and Installed, or a Failed that ends it.
// The archive is installed only when its signature's trusted comment names
// the offered version, this platform, and a version newer than the running
// one.
void fetch_now(const Offer& offer, HttpClient& http, const EventSink& on_event,
               const InstallProbe& probe = {});

// The same, each on a new detached thread with the curl client. When no
// thread can be started, on_event hears the failure on the calling thread.
void check(Settings settings, EventSink on_event);
void fetch(Offer offer, EventSink on_event);

// The download's percentage: received * 100 / total, capped at 100, with a
// product that overflows counting as the largest number.
std::uint8_t percent_of(std::uint64_t received, std::uint64_t total);
// A Content-Length value: visible ASCII, decimal, an optional leading "+".
std::optional<std::uint64_t> content_length(std::string_view value);

// The program to start after shutdown; set at most once (the first wins).
void record_relaunch(const std::filesystem::path& folder);
std::optional<std::filesystem::path> recorded_relaunch();
// Starts the recorded folder's program and does not wait for it; nothing
// when none is recorded. `spawn` starts a program with its arguments.
using Spawner = std::function<runtime::Result<void, std::string>(const std::filesystem::path&)>;
void relaunch(const Spawner& spawn = {});

}  // namespace updater
