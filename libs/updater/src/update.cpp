// The check and the download as the program runs them: the feed request, the
// version comparison, the archive request with its progress, the signature
// test and the installation, each failure with its stage.
#include "updater/update.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "threads.hpp"
#include "updater/minisign.hpp"

// POSIX leaves this declaration to the program; relaunch passes it on so that the new process
// inherits the environment.
extern char** environ;

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vellicast::update";

Failed failed(Stage stage, std::string text) {
    return Failed{stage, std::move(text)};
}

// Adds a default only when the list has no header of that name, so headers already there win.
// Names are compared without regard to case: "accept" keeps "Accept" out.
void add_header(std::vector<std::pair<std::string, std::string>>& headers, std::string name,
                std::string value) {
    const auto same = [&](const auto& h) {
        return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    if (std::none_of(headers.begin(), headers.end(), same))
        headers.emplace_back(std::move(name), std::move(value));
}

// The feed's body, with its status.
class FeedReader final : public BodyReader {
  public:
    runtime::Result<void, std::string> head(const ResponseHead& head) override {
        // Any status is accepted here; check_now judges it after the request, since 204 has a
        // meaning of its own there.
        status = head.status;
        return {};
    }
    runtime::Result<void, std::string> chunk(std::span<const std::byte> bytes) override {
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    long status = 0;
    std::string body;
};

// The archive's body, with the progress it reports.
class ArchiveReader final : public BodyReader {
  public:
    explicit ArchiveReader(const EventSink& on_event) : on_event_(on_event) {}
    runtime::Result<void, std::string> head(const ResponseHead& head) override {
        // Unlike the feed's reader, this one refuses a status outside 200 to 299 at once, so an
        // error page is not taken for an archive.
        if (head.status < 200 || head.status > 299) {
            const std::string status = head.reason.empty()
                                           ? fmt::format("{}", head.status)
                                           : fmt::format("{} {}", head.status, head.reason);
            return runtime::Err{fmt::format("Download request failed with status: {}", status)};
        }
        // A length that can't be read leaves the total unset, and the download then goes on
        // without progress events.
        if (head.content_length) total_ = content_length(*head.content_length);
        return {};
    }
    runtime::Result<void, std::string> chunk(std::span<const std::byte> bytes) override {
        body.insert(body.end(), bytes.begin(), bytes.end());
        const std::uint64_t n = bytes.size();
        // Stops at the largest value instead of wrapping round to a small count.
        received_ = received_ > std::numeric_limits<std::uint64_t>::max() - n
                        ? std::numeric_limits<std::uint64_t>::max()
                        : received_ + n;
        if (total_ && *total_ != 0) {
            const std::uint8_t percent = percent_of(received_, *total_);
            // Reports only a changed whole percent. With a total of 1000 and chunks of 4 bytes,
            // the first chunk reports 0, the second nothing, and the third, at 12 bytes, reports
            // 1.
            if (!last_ || *last_ != percent) {
                last_ = percent;
                on_event_(Progress{percent});
            }
        }
        return {};
    }
    std::vector<std::byte> body;

  private:
    // A reference, so the sink must outlive the reader; in fetch_now it is the caller's argument
    // and does.
    const EventSink& on_event_;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    std::optional<std::uint8_t> last_;
};

constexpr std::string_view kReleaseWord = "vellicast";

// The signed comment names this very offer: its version (not an older signed
// archive under a newer feed version), this platform, and an upgrade.
runtime::Result<void, std::string> signed_release_fits(const Offer& offer,
                                                       std::string_view comment) {
    VC_TRY_ASSIGN(const SignedRelease release, read_release_comment(comment));
    if (release.platform != offer.platform) {
        return runtime::Err{fmt::format("the signed release is for {}, not for {}",
                                        release.platform, offer.platform)};
    }
    const std::string version = release.version.to_string();
    // Compared as text, so build metadata counts here although compare() ignores it: 1.2.0+a does
    // not fit an offer of 1.2.0+b. check_now fills the offer's version with to_string() too, which
    // keeps both sides in the same form.
    if (version != offer.version) {
        return runtime::Err{fmt::format("the signed release is version {}, but the feed offers {}",
                                        version, offer.version)};
    }
    auto running = Version::parse(offer.running_version);
    if (!running) return runtime::Err{fmt::format("this build's version: {}", running.error())};
    // Tested again on the signed version, so the upgrade rule doesn't rest on the feed's word
    // alone.
    if (!newer_than(release.version, *running)) {
        return runtime::Err{
            fmt::format("the signed release {} is not newer than the running version {}", version,
                        offer.running_version)};
    }
    return {};
}

// Guards relaunch_folder, which record_relaunch and recorded_relaunch may use from different
// threads.
std::mutex relaunch_mutex;
std::optional<fs::path> relaunch_folder;

}  // namespace

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::Check:
            return "Check";
        case Stage::Download:
            return "Download";
        case Stage::Install:
            return "Install";
    }
    return "Check";
}

std::uint8_t percent_of(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Above a hundredth of the maximum the multiplication would wrap, so the product is pinned to
    // the maximum. Normally 50 of 200 gives 5000 / 200 = 25, while 300 of 200 gives 150 and is cut
    // to 100, which also keeps the result within eight bits.
    const std::uint64_t product = received > kMax / 100 ? kMax : received * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(product / total, 100));
}

std::optional<std::uint64_t> content_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return std::nullopt;
    }
    // One leading plus is allowed: "+12" reads as 12, while "+" and "++1" give nothing.
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. With 1844674407370955161 read so far, a next
        // digit of 5 just reaches the 64-bit maximum and passes; a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

// Writes the form that read_release_comment takes apart, such as "vellicast 1.2.3 <platform>"; the
// two must change together. The platform must hold no space, or reading finds too many words.
std::string release_comment(const Version& version, std::string_view platform) {
    return fmt::format("{} {} {}", kReleaseWord, version.to_string(), platform);
}

runtime::Result<SignedRelease, std::string> read_release_comment(std::string_view comment) {
    const auto unreadable = [&] {
        return runtime::Err{
            fmt::format("the signature's trusted comment \"{}\" does not name a release (\"{} "
                        "<version> <platform>\")",
                        comment, kReleaseWord)};
    };
    std::vector<std::string_view> words;
    // Every single space separates, so two in a row make an empty word and the count is no longer
    // three. The loop also runs with start at the very end, so "vellicast 1.2.0 " yields an empty
    // third word, which is refused below.
    for (std::size_t start = 0; start <= comment.size();) {
        const std::size_t space = comment.find(' ', start);
        words.push_back(
            comment.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (words.size() != 3 || words[0] != kReleaseWord || words[2].empty()) return unreadable();
    auto version = Version::parse(words[1]);
    if (!version) return unreadable();
    return SignedRelease{std::move(*version), std::string(words[2])};
}

// Returns a failure with its stage, an empty CheckFinished when there is nothing newer, or a
// CheckFinished with an offer. The offer carries all that the later download needs, so fetch takes
// no settings.
UpdateEvent check_now(const Settings& settings, HttpClient& http) {
    auto running = Version::parse(settings.running_version);
    if (!running)
        return failed(Stage::Check, fmt::format("this build's version: {}", running.error()));
    if (settings.base_url.empty()) return failed(Stage::Check, std::string(kNoUpdateServer));
    const fs::path folder = program_folder(settings.executable);
    if (is_program_folder(folder)) {
        // Leftovers are cleared before any request. A failure here is only logged, as it need not
        // stop the check.
        if (auto cleared = clear_interrupted_install(folder); !cleared) {
            logging::warn(kTarget,
                          fmt::format("what an interrupted update left could not be removed: {}",
                                      cleared.error()));
        } else if (*cleared != 0) {
            logging::info(kTarget, "removed what an interrupted update left",
                          logging::field("bundle", folder.string()));
        }
    }
    const std::string address =
        fmt::format("{}/update/{}.json", settings.base_url, settings.target);
    // Parsed only to report a bad address clearly; the request uses the text as it was built.
    if (auto parsed = parse_url(address); !parsed)
        return failed(Stage::Check, fmt::format("the feed's address: {}", parsed.error()));
    std::string key = settings.public_key;
    // Takes an unsigned char because std::isspace is undefined for negative values other than EOF.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    key.erase(key.begin(), std::find_if_not(key.begin(), key.end(), blank));
    // The reverse search finds the last character that isn't blank, and base() points just past
    // it: " ab \n" has become "ab \n" above and ends as "ab".
    key.erase(std::find_if_not(key.rbegin(), key.rend(), blank).base(), key.end());

    Request request;
    request.url = address;
    request.headers = {{"Accept", "application/json"}};
    request.max_body = kMaxFeedBytes;
    request.too_large = fmt::format("the feed is larger than {} bytes", kMaxFeedBytes);
    FeedReader reader;
    if (auto got = http.get(request, reader); !got)
        return failed(Stage::Check, std::move(got).error());
    // 204 means there is no update. It must be tested before the range below, which would let it
    // through to be parsed as a release.
    if (reader.status == 204) return CheckFinished{};
    if (reader.status < 200 || reader.status > 299)
        return failed(Stage::Check, "Could not fetch a valid release JSON from the remote");

    auto release = read_release(reader.body);
    if (!release) return failed(Stage::Check, std::move(release).error());
    // Comes before read_download, so a fault in the download entry is reported only when there is
    // a newer release to fetch.
    if (!newer_than(release->version, *running)) return CheckFinished{};
    auto download = read_download(reader.body, settings.target);
    if (!download) return failed(Stage::Check, std::move(download).error());

    // Tested this late so that a program run from elsewhere can still learn that it is up to date;
    // only an actual offer needs a folder to install into.
    if (!is_program_folder(folder))
        return failed(Stage::Check,
                      fmt::format("{} is not an application bundle", folder.string()));
    Offer offer;
    offer.version = release->version.to_string();
    offer.notes = std::move(release->notes);
    offer.pub_date = std::move(release->pub_date);
    offer.url = std::move(download->url);
    offer.signature = std::move(download->signature);
    offer.format = download->format;
    offer.bundle = folder;
    offer.running_version = settings.running_version;
    offer.platform = settings.target;
    // The key with its outer blanks removed, not the text from the settings.
    offer.public_key = std::move(key);
    offer.transfer = settings.transfer;
    offer.user_agent = settings.user_agent;
    return CheckFinished{std::move(offer)};
}

// Works in a fixed order: download, signature, signed comment, installation. Each step returns at
// its first failure, so the last event is either one Failed or Installed.
void fetch_now(const Offer& offer, HttpClient& http, const EventSink& on_event,
               const InstallProbe& probe) {
    Request request;
    request.url = offer.url;
    request.headers = offer.headers;
    // The offer's own headers are in the list already and take precedence over these two defaults.
    add_header(request.headers, "Accept", "application/octet-stream");
    add_header(request.headers, "User-Agent", offer.user_agent);
    request.max_body = kMaxArchiveBytes;
    request.too_large = fmt::format("the update is larger than {} bytes", kMaxArchiveBytes);
    ArchiveReader reader(on_event);
    if (auto got = http.get(request, reader); !got) {
        on_event(failed(Stage::Download, std::move(got).error()));
        return;
    }
    // Says only that the transfer is complete. The archive is still unverified, and a Failed with
    // the Download stage can follow.
    on_event(Downloaded{});

    auto key = minisign::PublicKey::from_base64_file(offer.public_key);
    if (!key) return on_event(failed(Stage::Download, std::move(key).error()));
    auto signature = minisign::Signature::from_base64_file(offer.signature);
    if (!signature) return on_event(failed(Stage::Download, std::move(signature).error()));
    // Must precede the use of the trusted comment below, because the comment is proved genuine
    // only by this call. Nothing is installed before both tests pass.
    if (auto verified = minisign::verify(*key, *signature, reader.body); !verified)
        return on_event(failed(Stage::Download, std::move(verified).error()));
    if (auto release = signed_release_fits(offer, signature->trusted_comment); !release)
        return on_event(failed(Stage::Download, std::move(release).error()));

    if (auto installed = install_archive(reader.body, offer.bundle, probe); !installed)
        return on_event(failed(Stage::Install, std::move(installed).error()));
    on_event(Installed{offer.bundle});
}

// The client is made on the caller's thread: libcurl's (and OpenSSL's) global
// set-up runs there, before any update thread, and so its clean-up at exit
// comes after the update threads are joined.
void check(Settings settings, EventSink on_event) {
    std::shared_ptr<HttpClient> http = make_curl_client(settings.transfer);
    // The closure holds copies of the settings and the sink and shares the client, so the thread
    // doesn't depend on the caller's variables. Events then arrive on the update thread.
    auto started =
        threads::start([settings, on_event, http]() { on_event(check_now(settings, *http)); });
    // If no thread could be started, the sink is called on the caller's thread instead, so the
    // caller still gets an answer.
    if (!started) on_event(failed(Stage::Check, std::move(started).error()));
}

void fetch(Offer offer, EventSink on_event) {
    // Made on the caller's thread for the same reason as in check.
    std::shared_ptr<HttpClient> http = make_curl_client(offer.transfer);
    auto started = threads::start([offer, on_event, http]() { fetch_now(offer, *http, on_event); });
    if (!started) on_event(failed(Stage::Download, std::move(started).error()));
}

void record_relaunch(const fs::path& folder) {
    std::lock_guard lock(relaunch_mutex);
    // The first folder recorded stays; later calls change nothing.
    if (!relaunch_folder) relaunch_folder = folder;
}

std::optional<fs::path> recorded_relaunch() {
    std::lock_guard lock(relaunch_mutex);
    return relaunch_folder;
}

void relaunch(const Spawner& spawn) {
    const std::optional<fs::path> folder = recorded_relaunch();
    // Without a recorded folder there is nothing to open, so the call has no effect.
    if (!folder) return;
    logging::info(kTarget, "relaunching the updated app",
                  logging::field("bundle", folder->string()));
    const fs::path program = *folder / kProgram;
    // Begins as a success, and is overwritten by the spawner's result or by an error below.
    runtime::Result<void, std::string> started;
    if (spawn) {
        started = spawn(program);
    } else {
        // Its own session, so that it outlives this process's terminal.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        // A named string, because argv needs a writable pointer that stays valid during the spawn.
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number itself and need not set errno.
        if (rc != 0) started = runtime::Err{std::string(std::strerror(rc))};
    }
    if (!started)
        logging::error(kTarget,
                       fmt::format("the updated app could not be opened: {}", started.error()));
}

}  // namespace updater
