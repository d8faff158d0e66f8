// The whole check, download, verification and installation against an HTTPS
// server on loopback with a test CA.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "updater/minisign.hpp"
#include "updater/update.hpp"
#include "updater_testing/fixtures.hpp"
#include "updater_testing/https_server.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater_test::Answer;
using updater_test::Entry;
using updater_test::HttpsServer;
using updater_test::SigningKey;
using Kind = updater_test::Entry::Kind;

// The check builds this path from the base address and the target, so it must agree with
// `settings.target` in the fixture.
constexpr const char* kFeedPath = "/update/linux-x86_64.json";

// Doubled braces are fmt's escape for literal ones. `extra` lands between two fields and has to
// bring its own trailing comma, and the values are inserted without JSON escaping, so callers pass
// only text that needs none.
std::string feed(const std::string& version, const std::string& url, const std::string& signature,
                 const std::string& extra = "") {
    return fmt::format(R"({{"version": "{}", "notes": "Sharper pictures.", {} "platforms": {{
        "linux-x86_64": {{"url": "{}", "signature": "{}", "format": "app"}}}}}})",
                       version, extra, url, signature);
}

Answer ok(std::string body) {
    Answer a;
    a.body = std::move(body);
    return a;
}

// Turns an event into one line of text, so that a whole run can be compared as a list of strings.
// The chain has no final branch, so a new kind of event needs its own line here.
std::string describe(const UpdateEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, CheckFinished>)
                return v.offer ? "offer " + v.offer->version : "no update";
            if constexpr (std::is_same_v<T, Progress>) return fmt::format("{} %", v.percent);
            if constexpr (std::is_same_v<T, Downloaded>) return "downloaded";
            if constexpr (std::is_same_v<T, Installed>) return "installed " + v.bundle.string();
            if constexpr (std::is_same_v<T, Failed>)
                return fmt::format("failed at {}: {}", stage_name(v.stage), v.text);
        },
        e);
}

// Every test starts with the program "old" installed as version 1.0.107 and an HTTPS server on
// loopback. Tests change the server's answers or the settings, then run the check and the download
// directly and look at the events and at the folder.
class UpdateTest : public ::testing::Test {
  protected:
    UpdateTest() {
        folder = tmp.path() / "vellicast";
        updater_test::install_program(folder, "old");
        settings.running_version = "1.0.107";
        settings.base_url = server.base();
        settings.target = "linux-x86_64";
        settings.public_key = key.public_key_base64();
        // The executable sits in `bin`, so the folder to replace is worked out as `folder`, the
        // one the tests inspect.
        settings.executable = folder / "bin/vellicast";
        settings.transfer.ca_file = server.ca_file();
        settings.transfer.limits.connect_timeout = 10s;
        // Short for the answers that stall on purpose; a server thread of a
        // loaded machine is never that slow.
        settings.transfer.limits.stall_time = 5s;
        settings.user_agent = "vellicast-updater/1.0.107";
        // The client is made from the transfer settings, so the CA file and the limits have to be
        // filled in before this line.
        http = make_curl_client(settings.transfer);
    }

    // Serves a signed archive at /a and a feed for it; the offer the check makes.
    Offer offer_for(const std::string& archive, const std::string& signature) {
        server.answer("/a", ok(archive));
        server.answer(kFeedPath, ok(feed("1.0.108", server.base() + "/a", signature)));
        // The event is kept in a variable because std::get_if takes a pointer to it and the offer
        // is read through that pointer.
        UpdateEvent e = check_now(settings, *http);
        auto* finished = std::get_if<CheckFinished>(&e);
        // An ASSERT cannot be used in a function that returns a value, so a missing offer is
        // recorded as a failure and an empty one is returned.
        EXPECT_TRUE(finished && finished->offer) << describe(e);
        return finished && finished->offer ? *finished->offer : Offer{};
    }

    std::vector<std::string> fetch_events(const Offer& offer) {
        std::vector<std::string> events;
        // fetch_now calls the sink before it returns, so the list is complete afterwards and needs
        // no lock; the threaded form is tested separately below.
        fetch_now(offer, *http, [&](UpdateEvent e) { events.push_back(describe(e)); });
        return events;
    }

    // Signed as a release of 1.0.108 for this platform.
    std::string signed_archive(const std::vector<Entry>& entries, std::string* signature,
                               bool prehashed = true) {
        // The signature covers exactly these archive bytes, so a test that wants other contents
        // has to add them to the entries before this call.
        std::string archive = updater_test::make_archive(entries);
        *signature = key.sign_release_base64(archive, "1.0.108", "linux-x86_64", prehashed);
        return archive;
    }

    updater_test::TempFolder tmp;
    fs::path folder;
    HttpsServer server;
    SigningKey key;
    Settings settings;
    std::unique_ptr<HttpClient> http;
};

TEST_F(UpdateTest, ANewerVersionIsOfferedDownloadedAndInstalled) {
    for (const bool prehashed : {true, false}) {
        // The first round leaves "new" in the folder, so without this reset the second could pass
        // without installing anything.
        updater_test::install_program(folder, "old");
        // What an installation killed half-way left: the check clears it.
        fs::create_directories(tmp.path() / ".vellicast.update-AbC123/new/bin");
        std::string signature;
        const std::string archive =
            signed_archive(updater_test::program_entries("1.0.108", "new"), &signature, prehashed);
        const Offer offer = offer_for(archive, signature);
        EXPECT_EQ(offer.version, "1.0.108");
        EXPECT_EQ(offer.notes, "Sharper pictures.");
        EXPECT_EQ(offer.bundle, folder);

        const auto events = fetch_events(offer);
        // How many percentages come first depends on how the data arrives, so only the last three
        // events are fixed.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 3], "100 %");
        EXPECT_EQ(events[events.size() - 2], "downloaded");
        EXPECT_EQ(events.back(), "installed " + folder.string());
        EXPECT_EQ(updater_test::program_marker(folder), "new") << prehashed;
        EXPECT_FALSE(fs::exists(tmp.path() / ".vellicast.update-AbC123"));
    }
    // The requests of both rounds are recorded in order: the first is the feed and the second the
    // archive, and each asks for its own content type.
    const auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
    EXPECT_EQ(seen[1].headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(seen[1].headers.at("user-agent"), "vellicast-updater/1.0.107");
}

TEST_F(UpdateTest, ProgressIsReportedOncePerPercentAndNotWithoutATotal) {
    std::string signature;
    auto entries = updater_test::program_entries("1.0.108", "new");
    // Incompressible bytes so that the archive arrives in many reads.
    std::string noise(600'000, '\0');
    std::uint32_t state = 12345;
    // A small generator with a fixed seed, so each run gets the same bytes. It relies on unsigned
    // arithmetic wrapping at 32 bits and takes the top byte, which varies better than the low
    // ones. The first step gives 12345 * 1664525 + 1013904223 = 21562465348, which wraps to
    // 87628868, and its top byte is 5.
    for (char& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    entries.push_back({Kind::File, "vellicast-1.0.108/share/vellicast/noise", noise});
    const std::string archive = signed_archive(entries, &signature);
    const Offer offer = offer_for(archive, signature);

    auto events = fetch_events(offer);
    ASSERT_EQ(events.back(), "installed " + folder.string());
    // std::stoi stops at the space, so "42 %" gives 42. Strictly rising values prove that no
    // percentage is reported twice, however many reads fall within it.
    std::vector<int> percents;
    for (const auto& e : events)
        if (e.ends_with(" %")) percents.push_back(std::stoi(e));
    ASSERT_GE(percents.size(), 2u);
    for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
    EXPECT_EQ(percents.back(), 100);

    Answer chunked = ok(archive);
    // Without a Content-Length the total is unknown, so no percentage can be worked out and the
    // first event is already "downloaded".
    chunked.content_length = false;
    server.answer("/a", chunked);
    // The same offer can be fetched again because the archive's bytes, and so its signature, have
    // not changed; only the installed program has to be put back.
    updater_test::install_program(folder, "old");
    events = fetch_events(offer);
    EXPECT_EQ(events, (std::vector<std::string>{"downloaded", "installed " + folder.string()}));
}

TEST_F(UpdateTest, NoNewerVersionMeansNoUpdate) {
    // Covers the equal version, with and without "v", and older ones. Build metadata such as "+2"
    // does not make a version newer, a pre-release ranks below its release, and 0.9.999 loses on
    // its first number however large the last one is.
    const char* versions[] = {"1.0.107",   "v1.0.107",     "1.0.106",
                              "1.0.107+2", "1.0.107-rc.1", "0.9.999"};
    for (const char* version : versions) {
        // The archive's address leads nowhere, which does not matter because the check reads only
        // the feed.
        server.answer(kFeedPath, ok(feed(version, "https://never.invalid/a", "x")));
        EXPECT_EQ(describe(check_now(settings, *http)), "no update") << version;
    }
    Answer none;
    // Status 204 has no body to parse and is an answer in its own right, not a failure.
    none.status = 204;
    none.reason = "No Content";
    server.answer(kFeedPath, none);
    EXPECT_EQ(describe(check_now(settings, *http)), "no update");

    // A pre-release of the next version is offered; a leading "v" is skipped.
    server.answer(kFeedPath, ok(feed("v1.0.108-beta.1", server.base() + "/a", "x")));
    EXPECT_EQ(describe(check_now(settings, *http)), "offer 1.0.108-beta.1");
}

TEST_F(UpdateTest, TheCheckFailsWithItsText) {
    // The padding alone is as long as the limit, so the JSON around it takes the feed over.
    auto oversize =
        ok(R"({"version": "1.0.108", "pad": ")" + std::string(kMaxFeedBytes, ' ') + "\"}");
    auto oversize_unannounced = oversize;
    // With no length announced, the limit can only be kept by counting the bytes as they arrive.
    oversize_unannounced.content_length = false;
    Answer server_error;
    server_error.status = 500;
    server_error.reason = "Internal Server Error";
    // The redirect leads from HTTPS to plain HTTP on the same port. It has to be refused for its
    // protocol, before anything found there could matter.
    Answer to_http;
    to_http.status = 302;
    to_http.reason = "Found";
    to_http.headers = {
        {"Location", fmt::format("http://127.0.0.1:{}/update/linux-x86_64.json", server.port())}};
    Answer stalled = ok(feed("1.0.108", "https://never.invalid/a", "x"));
    // The server sends 10 bytes and then goes quiet, so it is the stall limit of 5 seconds that
    // ends the transfer.
    stalled.stall_after = 10;

    struct Case {
        const char* name;
        Answer answer;
        std::string text;  // the start of the failure text
    };
    const Case cases[] = {
        {"server error", server_error, "Could not fetch a valid release JSON from the remote"},
        {"not JSON", ok("<html>"), "[json.exception.parse_error"},
        {"oversize", oversize, "the feed is larger than 1048576 bytes"},
        {"oversize without length", oversize_unannounced, "the feed is larger than 1048576 bytes"},
        {"redirect to http", to_http, "Protocol \"http\""},
        {"stalled", stalled, "Operation too slow"},
        {"no platform entry", ok(R"({"version": "1.0.108", "platforms": {"macos-aarch64": {}}})"),
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
    };
    for (const Case& c : cases) {
        server.answer(kFeedPath, c.answer);
        const std::string got = describe(check_now(settings, *http));
        // Only the start is compared, because the rest of several texts comes from the JSON
        // library or from libcurl.
        EXPECT_TRUE(got.starts_with("failed at Check: " + c.text)) << c.name << ": " << got;
    }

    // The settings themselves.
    Settings bad_version = settings;
    bad_version.running_version = "1.0";
    EXPECT_EQ(describe(check_now(bad_version, *http)),
              "failed at Check: this build's version: the patch number is missing");
    Settings no_server = settings;
    no_server.base_url = "";
    EXPECT_EQ(describe(check_now(no_server, *http)),
              "failed at Check: this build has no update server");
    Settings bad_base = settings;
    bad_base.base_url = "relative";
    EXPECT_TRUE(
        describe(check_now(bad_base, *http)).starts_with("failed at Check: the feed's address: "));
    Settings plain_http = settings;
    // Here the feed's own address is plain HTTP, so the refusal must not depend on a redirect.
    plain_http.base_url = fmt::format("http://127.0.0.1:{}", server.port());
    EXPECT_TRUE(
        describe(check_now(plain_http, *http)).starts_with("failed at Check: Protocol \"http\""));
    // Without the test CA the server is not trusted.
    server.answer(kFeedPath, ok(feed("1.0.108", "https://never.invalid/a", "x")));
    // Default settings name no CA file. The feed served here is a good one, which leaves the
    // certificate as the only reason to fail.
    auto system_cas = make_curl_client(TransferSettings{});
    EXPECT_TRUE(describe(check_now(settings, *system_cas))
                    .starts_with("failed at Check: SSL certificate problem"));
}

TEST_F(UpdateTest, AnUpdateForAFolderThatIsNoInstallationFailsTheCheck) {
    const fs::path build = tmp.path() / "build/apps/desktop";
    fs::create_directories(build);
    Settings from_build = settings;
    from_build.executable = build / "vellicast";
    // The same unsuitable folder gives "no update" for 1.0.107 and an error for 1.0.108: the
    // folder matters only once there is something to install, so a build tree that is up to date
    // sees no error.
    server.answer(kFeedPath, ok(feed("1.0.107", "https://never.invalid/a", "x")));
    EXPECT_EQ(describe(check_now(from_build, *http)), "no update");
    server.answer(kFeedPath, ok(feed("1.0.108", "https://never.invalid/a", "x")));
    EXPECT_EQ(describe(check_now(from_build, *http)),
              "failed at Check: " + build.string() + " is not an application bundle");
}

TEST_F(UpdateTest, TheDownloadFailsAtItsStageAndLeavesTheProgram) {
    std::string signature;
    const std::string archive =
        signed_archive(updater_test::program_entries("1.0.108", "new"), &signature);
    const SigningKey other;

    auto escaping = updater_test::program_entries("1.0.108", "new");
    // The bad entry is added before signing, so the signature is good and the refusal has to come
    // from the unpacking.
    escaping.push_back({Kind::File, "top/../../pwned", "x"});
    std::string escaping_signature;
    const std::string escaping_archive = signed_archive(escaping, &escaping_signature);
    auto linking = updater_test::program_entries("1.0.108", "new");
    // The link lies in top/share. Four steps up lead to top, to the unpacking root and then two
    // levels beyond it.
    linking.push_back({Kind::Symlink, "top/share/out", "../../../.."});
    std::string linking_signature;
    const std::string linking_archive = signed_archive(linking, &linking_signature);
    // Half of the archive, signed as such in its case below: the verification passes and the
    // damage shows only during installation.
    const std::string truncated = archive.substr(0, archive.size() / 2);

    Answer missing;
    missing.status = 404;
    missing.reason = "Not Found";
    Answer oversize = ok("x");
    // Switching off the automatic length leaves only the false header, which announces one byte
    // more than the limit. The update is refused on that announcement, with a single byte as the
    // body.
    oversize.content_length = false;
    oversize.headers = {{"Content-Length", std::to_string(kMaxArchiveBytes + 1)}};
    Answer stalled = ok(archive);
    stalled.stall_after = 100;
    Answer to_file;
    to_file.status = 301;
    to_file.reason = "Moved Permanently";
    // A redirect must not turn a download into the reading of a local file; the "file" case below
    // tries the same with the offer's own address.
    to_file.headers = {{"Location", "file:///etc/passwd"}};

    struct Case {
        const char* name;
        std::string url;  // relative to the server, or absolute
        Answer answer;
        std::string signature;
        // The position of the failure tells the stages apart: with no "downloaded" before it, the
        // transfer failed; after "downloaded" it is the signature, reported as Download, or the
        // unpacking, reported as Install.
        std::vector<std::string> events;  // the last is compared by its start
    };
    const Case cases[] = {
        {"other key",
         "/a",
         ok(archive),
         other.sign_base64(archive),
         {"downloaded",
          "failed at Download: The signature was created with a different key than the one "
          "provided"}},
        {"signature of other bytes",
         "/a",
         ok(archive),
         key.sign_base64(archive + "x"),
         {"downloaded", "failed at Download: The signature verification failed"}},
        {"truncated",
         "/a",
         ok(truncated),
         key.sign_release_base64(truncated, "1.0.108"),
         {"downloaded", "failed at Install: "}},
        {"dot-dot entry",
         "/a",
         ok(escaping_archive),
         escaping_signature,
         {"downloaded", "failed at Install: the entry top/../../pwned leads out of the folder"}},
        {"escaping link",
         "/a",
         ok(linking_archive),
         linking_signature,
         {"downloaded",
          "failed at Install: the symbolic link top/share/out leads out of the folder"}},
        {"missing",
         "/a",
         missing,
         signature,
         {"failed at Download: Download request failed with status: 404 Not Found"}},
        {"oversize", "/a", oversize, signature, {"failed at Download: the update is larger than"}},
        {"stalled", "/a", stalled, signature, {"failed at Download: Operation too slow"}},
        {"plain http",
         fmt::format("http://127.0.0.1:{}/a", server.port()),
         ok(archive),
         signature,
         {"failed at Download: Protocol \"http\""}},
        {"file",
         "file:///etc/passwd",
         ok(archive),
         signature,
         {"failed at Download: Protocol \"file\""}},
        {"redirect to file", "/a", to_file, signature, {"failed at Download: Protocol \"file\""}},
    };
    for (const Case& c : cases) {
        updater_test::install_program(folder, "old");
        server.answer("/a", c.answer);
        Offer offer = offer_for(archive, signature);
        // offer_for has just put the intact archive at /a in order to get an offer, so the answer
        // of the case has to be set after it.
        server.answer("/a", c.answer);
        offer.url = c.url.starts_with("/") ? server.base() + c.url : c.url;
        offer.signature = c.signature;
        std::vector<std::string> events = fetch_events(offer);
        // Which percentages appear depends on the transfer, so they are dropped before the lists
        // are compared.
        std::erase_if(events, [](const std::string& e) { return e.ends_with(" %"); });
        // The sizes must agree before the loop below indexes both lists, hence an ASSERT.
        ASSERT_EQ(events.size(), c.events.size()) << c.name << ": " << events.back();
        for (std::size_t i = 0; i + 1 < events.size(); ++i)
            EXPECT_EQ(events[i], c.events[i]) << c.name;
        EXPECT_TRUE(events.back().starts_with(c.events.back())) << c.name << ": " << events.back();
        EXPECT_EQ(updater_test::program_marker(folder), "old") << c.name;
        EXPECT_FALSE(fs::exists(tmp.path() / "pwned")) << c.name;
        // The program folder must be the only entry left, so a failed attempt leaves neither a
        // staging folder nor a partial download here.
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_EQ(e.path(), folder) << c.name << " left " << e.path();
    }
}

// The feed is not signed: only the release the signature names is
// installed, and only as an upgrade. With 2.0.0 running, a feed that claims
// 99.0.0 for a genuinely signed older archive installs nothing.
TEST_F(UpdateTest, OnlyTheSignedReleaseTheFeedOffersIsInstalledAndOnlyAsAnUpgrade) {
    settings.running_version = "2.0.0";
    const std::string archive =
        updater_test::make_archive(updater_test::program_entries("1.0.0", "older"));
    server.answer("/a", ok(archive));
    // A genuine signature of 1.0.0 whose trusted comment was edited to 99.0.0.
    std::string edited = key.sign_file(archive, true, "vellicast 1.0.0 linux-x86_64");
    edited.replace(edited.find("1.0.0"), 5, "99.0.0");
    const auto b64 = [](const std::string& file) {
        return minisign::encode_base64(std::as_bytes(std::span(file.data(), file.size())));
    };

    struct Case {
        const char* name;
        std::string feed_version;
        std::string signature;
        std::string failure;  // after "failed at Download: "
    };
    // Each case breaks one link in the chain: the version signed against the version offered, the
    // integrity of the comment, the platform, and the form of the comment. In the platform case
    // the version matches, so only the platform can be the cause, and "99.0" fails the form for
    // want of a patch number.
    const Case cases[] = {
        {"an older release under a newer feed version", "99.0.0",
         key.sign_release_base64(archive, "1.0.0"),
         "the signed release is version 1.0.0, but the feed offers 99.0.0"},
        {"the comment edited", "99.0.0", b64(edited), "The signature verification failed"},
        {"another platform", "99.0.0", key.sign_release_base64(archive, "99.0.0", "macos-aarch64"),
         "the signed release is for macos-aarch64, not for linux-x86_64"},
        {"minisign's own comment", "99.0.0",
         key.sign_base64(archive, true, "timestamp:1700000000 file:a.tar.zst"),
         "the signature's trusted comment \"timestamp:1700000000 file:a.tar.zst\" does not name a "
         "release "
         "(\"vellicast <version> <platform>\")"},
        {"no version", "99.0.0", key.sign_base64(archive, true, "vellicast 99.0 linux-x86_64"),
         "the signature's trusted comment \"vellicast 99.0 linux-x86_64\" does not name a release "
         "(\"vellicast <version> <platform>\")"},
    };
    for (const Case& c : cases) {
        updater_test::install_program(folder, "old");
        server.answer(kFeedPath, ok(feed(c.feed_version, server.base() + "/a", c.signature)));
        UpdateEvent e = check_now(settings, *http);
        auto* finished = std::get_if<CheckFinished>(&e);
        // The check still makes an offer in every case, because it goes by the feed's claim; the
        // signature is judged only once the archive has been fetched.
        ASSERT_TRUE(finished && finished->offer) << c.name << ": " << describe(e);
        std::vector<std::string> events = fetch_events(*finished->offer);
        std::erase_if(events, [](const std::string& ev) { return ev.ends_with(" %"); });
        EXPECT_EQ(events,
                  (std::vector<std::string>{"downloaded", "failed at Download: " + c.failure}))
            << c.name;
        EXPECT_EQ(updater_test::program_marker(folder), "old") << c.name;
    }

    // Signed and offered alike, but no upgrade (an offer kept from before
    // the running build was installed).
    updater_test::install_program(folder, "old");
    // With 2.0.0 still set, the feed's 1.0.108 would be no update and offer_for would have nothing
    // to return.
    settings.running_version = "0.9.0";
    Offer kept = offer_for(archive, key.sign_release_base64(archive, "1.0.0"));
    // The offer now agrees with the signature on 1.0.0, so the earlier comparisons pass. What
    // remains is the running version stored in the offer, and 1.0.0 is not newer than 2.0.0.
    kept.version = "1.0.0";
    kept.signature = key.sign_release_base64(archive, "1.0.0");
    kept.running_version = "2.0.0";
    EXPECT_EQ(
        fetch_events(kept).back(),
        "failed at Download: the signed release 1.0.0 is not newer than the running version 2.0.0");
    EXPECT_EQ(updater_test::program_marker(folder), "old");
}

TEST_F(UpdateTest, ChecksAndDownloadsRunOnTheirOwnThreads) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::string> threads;
    std::optional<Offer> offer;
    // The sink runs on the worker threads while the test waits on its own, so everything it shares
    // is touched under the mutex. The offer is stored before the event is added, so whoever sees
    // the event finds the offer too.
    const auto sink = [&](UpdateEvent e) {
        // Linux limits a thread name to 16 bytes including the final zero, so this buffer holds
        // any name.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        if (auto* f = std::get_if<CheckFinished>(&e)) offer = f->offer;
        events.push_back(describe(e));
        threads.emplace_back(name);
        changed.notify_all();
    };
    std::string signature;
    const std::string archive =
        signed_archive(updater_test::program_entries("1.0.108", "new"), &signature);
    // Both answers are in place before the check starts, since its thread may send the request at
    // once.
    server.answer("/a", ok(archive));
    server.answer(kFeedPath, ok(feed("1.0.108", server.base() + "/a", signature)));

    check(settings, sink);
    std::unique_lock lock(mutex);
    // The condition is tested before waiting, so an event that came before this line is not
    // missed. The 60 seconds only keep a broken run from hanging.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !events.empty(); }));
    ASSERT_TRUE(offer);
    // The sink takes the same mutex, so it has to be free while the download reports its events.
    lock.unlock();
    fetch(*offer, sink);
    lock.lock();
    // The list already holds the check's event, so back() is valid from the start. Progress events
    // also wake this wait, which goes on until the installation has ended either way.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] {
        return events.back().starts_with("installed") || events.back().starts_with("failed");
    }));
    EXPECT_EQ(events.back(), "installed " + folder.string());
    // The names were taken inside the sink, so this covers every event of both the check and the
    // download.
    for (const auto& name : threads) EXPECT_EQ(name, "vellicast-upd");
}

TEST(Relaunch, StartsTheRecordedProgramOnceAndNothingWithoutOne) {
    std::vector<fs::path> started;
    // Stands in for starting a process: it only notes the path, so nothing is launched.
    const Spawner spawner = [&](const fs::path& program) -> runtime::Result<void, std::string> {
        started.push_back(program);
        return {};
    };
    // The record is kept outside this test's own variables, so the case without one has to come
    // before the first call of record_relaunch.
    relaunch(spawner);
    EXPECT_TRUE(started.empty());
    record_relaunch("/opt/vellicast");
    record_relaunch("/somewhere/else");  // the first stays
    relaunch(spawner);
    // What is recorded is the program folder, and relaunch adds "bin/vellicast" to it. The single
    // entry also shows that the second record was ignored.
    EXPECT_EQ(started, std::vector<fs::path>{"/opt/vellicast/bin/vellicast"});
}

TEST(Download, PercentAndLengthFollowTheirRules) {
    // Percentages are rounded down, so 2 of 3 gives 66, and held at 100 when more arrives than was
    // announced; a total of zero gives 0 instead of a division by zero. In the last case the
    // received count times 100 is about twice the largest 64-bit number, so it is held at that
    // number, and dividing by a tenth of it gives 10 where the exact share would be 20.
    const std::tuple<std::uint64_t, std::uint64_t, int> percents[] = {
        {0, 10, 0},
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {5, 3, 100},
        {1, 0, 0},
        // A product that overflows counts as the largest number.
        {~0ull / 50, ~0ull / 10, 10}};
    for (const auto& [received, total, percent] : percents)
        EXPECT_EQ(percent_of(received, total), percent) << received << "/" << total;

    // Only digits with an optional plus sign count as a length. The long number is 2 to the power
    // of 64, one more than 64 bits can hold, and yields no value rather than wrapping round to 0.
    const std::pair<const char*, std::optional<std::uint64_t>> lengths[] = {
        {"123", 123},
        {"+7", 7},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\x7f", std::nullopt}};
    for (const auto& [text, value] : lengths) EXPECT_EQ(content_length(text), value) << text;
}

}  // namespace
}  // namespace updater
