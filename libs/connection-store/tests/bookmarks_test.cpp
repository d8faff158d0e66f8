/*
 * Exercises a BookmarkStore on a real temporary folder, checking both the returned results and the
 * files left on disk. The fixture opens one store for each test. Tests save profiles through it,
 * or write raw documents straight into its folder, then read them back with load or load_all.
 * Failures come back as result values, so tests first check the result and then the value inside
 * it. The last two tests run several threads against one shared store and look for lost or partial
 * writes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "connection_store/bookmarks.hpp"
#include "connection_store/document.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A whole second on purpose: save drops fractions of a second, so a stamp taken from this value
// still compares equal after a round trip through a file.
const DateTime kT0 = *parse_rfc3339("2024-05-01T09:30:00Z");

// Masking with 07777 drops the file type bits, so the result can be compared directly with values
// such as 0600. The struct starts zeroed so that a path that cannot be read does not yield a
// random mode.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Each call gives a profile with its own id, even for equal names, and created_at set to kT0.
// Tests that check clamping to created_at depend on that stamp.
ConnectionProfile make(const std::string& name) {
    return ConnectionProfile::create(name, "host.example", 5900, kT0);
}

// Gives the text that a file would hold, so a test can plant it under any name without going
// through save and its checks.
std::string document_of(const ConnectionProfile& p) {
    return *write_bookmark(p);
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The member order
// matters: dir must exist before store opens it, and it is destroyed after store.
class BookmarkStoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    BookmarkStore store = std::move(BookmarkStore::open(dir.path()).value());
    std::filesystem::path file_of(const ConnectionProfile& p) {
        // The id alone decides the file name, so renaming a profile does not move its file.
        return store.folder() / (p.id.text() + ".json");
    }
};

TEST(BookmarkStoreOpen, CreatesFoldersWithMode0700AndSweeps) {
    TempDir dir;
    auto store = BookmarkStore::open(dir / "data" / "deeper");
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(dir / "data" / "deeper" / "bookmarks"), 0700u);

    // An existing folder with a wider mode must be narrowed to 0700 on open, not just a newly
    // created one.
    std::filesystem::create_directories(dir / "d2" / "bookmarks");
    ::chmod((dir / "d2" / "bookmarks").c_str(), 0755);
    const auto old_tmp = dir / "d2" / "bookmarks" / ".x.json.10.1.tmp";
    const auto new_tmp = dir / "d2" / "bookmarks" / ".x.json.10.2.tmp";
    write_file(old_tmp, "x");
    write_file(new_tmp, "x");
    // Sets both access and modification time of one temporary two minutes back; the other keeps
    // the current time. The sweep must tell them apart by age, since a recent temporary may belong
    // to a write still in progress.
    struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ::utimensat(AT_FDCWD, old_tmp.c_str(), times, 0);
    ASSERT_TRUE(BookmarkStore::open(dir / "d2"));
    EXPECT_EQ(mode_of(dir / "d2" / "bookmarks"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(old_tmp));
    EXPECT_TRUE(std::filesystem::exists(new_tmp));

    // A plain file where the data folder should be makes folder creation fail whatever rights the
    // test runs with.
    write_file(dir / "blocker", "x");
    auto failed = BookmarkStore::open(dir / "blocker");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StoreError::Kind::Io);
}

TEST_F(BookmarkStoreTest, SaveLoadAndStamps) {
    auto p = make("Office");
    ASSERT_TRUE(store.save(p, *parse_rfc3339("2024-05-02T12:00:00.750Z")));
    EXPECT_EQ(mode_of(file_of(p)), 0600u);
    auto loaded = store.load(p.id);
    ASSERT_TRUE(loaded);
    // The .750 given to save is cut, not rounded, giving 12:00:00.
    EXPECT_EQ(*format_rfc3339(loaded->updated_at), "2024-05-02T12:00:00Z");
    EXPECT_EQ(p.updated_at, kT0);  // the caller's copy is unchanged

    // A `now` before created_at stores created_at.
    ASSERT_TRUE(store.save(p, *parse_rfc3339("2020-01-01T00:00:00Z")));
    EXPECT_EQ(store.load(p.id)->updated_at, kT0);
}

// Validation has to come before the file is touched; otherwise a refused save could destroy the
// last good copy.
TEST_F(BookmarkStoreTest, InvalidProfileLeavesOldFile) {
    auto p = make("Office");
    ASSERT_TRUE(store.save(p, kT0));
    const std::string before = read_file(file_of(p));
    p.name = "";
    auto r = store.save(p, kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "bookmark name must be 1..=128 characters and contain no control characters");
    EXPECT_EQ(read_file(file_of(p)), before);
}

TEST_F(BookmarkStoreTest, CountersOnlyForWritesThatRun) {
    // A folder at the temporary's name for counter 2 makes that write fail
    // (the exclusive create), showing which counter each save used.
    auto p = make("Office");
    // Copied before the port is spoiled, so both share one id and therefore one target file.
    auto bad = p;
    bad.port = 0;
    ASSERT_FALSE(store.save(bad, kT0));  // validation: no counter
    // Nothing has been saved yet, so this removes nothing; it still counts as success because a
    // missing file is not an error.
    ASSERT_TRUE(store.remove(p.id));     // delete: no counter
    // Depends on the first write that runs taking counter 1. An extra successful save above this
    // line would shift the numbers and miss the collision.
    const auto tmp2 = *atomic::temporary_path(file_of(p), 2);
    std::filesystem::create_directory(tmp2);
    ASSERT_TRUE(store.save(p, kT0));   // counter 1
    auto second = store.save(p, kT0);  // counter 2 collides
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, StoreError::Kind::Io);
    // The error names the bookmark's own file, not the temporary where the create failed.
    EXPECT_EQ(second.error().path, file_of(p));
    std::filesystem::remove(tmp2);
    EXPECT_TRUE(store.save(p, kT0));  // counter 3
}

TEST_F(BookmarkStoreTest, LoadAllSkipsNonHostsAndReportsProblems) {
    auto good = make("beta");
    ASSERT_TRUE(store.save(good, kT0));
    auto a1 = make("alpha");
    auto a2 = make("Alpha");
    ASSERT_TRUE(store.save(a1, kT0));
    ASSERT_TRUE(store.save(a2, kT0));
    const auto& f = store.folder();
    // The entries from here to the symlink must be passed over without a problem report: a leading
    // dot, a wrong or upper-case extension, a folder and a symbolic link. The hidden file holds a
    // valid document, so only its name can exclude it.
    write_file(f / ".hidden.json", document_of(make("hidden")));
    write_file(f / "b.json.tmp", "x");
    write_file(f / "c.JSON", "x");
    write_file(f / "d.txt", "x");
    std::filesystem::create_directory(f / "e.json");
    // The link points at a valid bookmark; if it were followed, its name would not match the id
    // inside and a fifth problem would appear.
    std::filesystem::create_symlink(file_of(good), f / "f.json");

    // Problems.
    const std::string x = "018f3264-8fbb-7abc-9def-00000000000a";
    auto y = make("other");
    write_file(f / (x + ".json"), document_of(y));
    write_file(f / "notes.json", "[]");
    auto newer = make("n");
    // The document carries no id, so the profile_id expected further down can only come from the
    // file name.
    write_file(f / (newer.id.text() + ".json"), "{\"schema_version\":3}");
    auto zero = make("z");
    std::string zero_doc = document_of(zero);
    // The 12 is the length of the text \"port\": 5900 with its quotes and space, so this edit
    // relies on how write_bookmark lays out a member.
    zero_doc.replace(zero_doc.find("\"port\": 5900"), 12, "\"port\": 0");
    write_file(f / (zero.id.text() + ".json"), zero_doc);
    write_file(f / "\xff.json", "{}");

    auto report = store.load_all();
    ASSERT_TRUE(report);
    std::vector<std::string> names;
    for (const auto& p : report->profiles) names.push_back(p.name);
    // Saved as beta, alpha, Alpha, so this order shows that load_all sorts by name, with a settled
    // order for names that differ only in case.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

    // The four are the id mismatch, notes.json, the newer schema and the zero port.
    ASSERT_EQ(report->problems.size(), 4u);  // the name that is not UTF-8 is skipped
    std::map<std::string, BookmarkProblem> by_name;
    for (const auto& pr : report->problems) by_name[pr.file_name] = pr;
    const auto& mismatch = by_name.at(x + ".json");
    EXPECT_EQ(mismatch.kind, ProblemKind::IdMismatch);
    EXPECT_EQ(mismatch.message,
              "file is named " + x + ".json but contains bookmark " + y.id.text());
    // On a mismatch the reported id is the one inside the document, not the one in the file name.
    EXPECT_EQ(mismatch.profile_id, y.id);
    const auto& notes = by_name.at("notes.json");
    EXPECT_EQ(notes.kind, ProblemKind::Malformed);
    EXPECT_EQ(notes.message, "file is not a bookmark object");
    // The name \"notes\" is not an id and the content has none, so there is nothing to report.
    EXPECT_FALSE(notes.profile_id);
    EXPECT_EQ(by_name.at(newer.id.text() + ".json").kind, ProblemKind::NewerSchema);
    EXPECT_EQ(by_name.at(newer.id.text() + ".json").profile_id, newer.id);
    EXPECT_EQ(by_name.at(zero.id.text() + ".json").kind, ProblemKind::Invalid);
    EXPECT_EQ(by_name.at(zero.id.text() + ".json").message, "port must not be zero");
    // Strictly less, so this checks both the sort by file name and that no file is reported twice.
    for (std::size_t i = 1; i < report->problems.size(); ++i) {
        EXPECT_LT(report->problems[i - 1].file_name, report->problems[i].file_name);
    }
}

TEST_F(BookmarkStoreTest, ForeignCredentialReferenceIsReportedAndIgnored) {
    auto victim = make("victim");
    auto attacker = make("attacker");
    attacker.credential_ref = CredentialRef::for_bookmark(victim.id);
    // Written directly to disk, so the reference to the other profile's password reaches the
    // loader just as a hand-edited file would.
    write_file(file_of(attacker), document_of(attacker));
    auto report = store.load_all();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->profiles.size(), 1u);
    // The profile still loads, only without the reference; the event is a notice, not a problem,
    // so the bookmark stays usable.
    EXPECT_FALSE(report->profiles[0].credential_ref);
    ASSERT_EQ(report->notices.size(), 1u);
    EXPECT_EQ(report->notices[0].kind, ProblemKind::ForeignCredential);
    EXPECT_TRUE(report->problems.empty());

    // Forgetting the tampered host leaves the other host's password alone.
    MemoryCredentialStore credentials;
    ASSERT_TRUE(credentials.store(CredentialRef::for_bookmark(victim.id), Secret::from_text("pw")));
    // Loading clears the foreign reference, so the delete below has no credential to remove and
    // the one stored entry stays.
    auto loaded = store.load(attacker.id);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(store.delete_with_credential(*loaded, credentials));
    EXPECT_EQ(credentials.size(), 1u);
}

TEST_F(BookmarkStoreTest, LoadOfMissingFile) {
    auto p = make("gone");
    auto r = store.load(p.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Problem);
    // A missing file is reported as a Problem of kind Unreadable, not as an Io error, and the text
    // starts with the file name.
    EXPECT_EQ(r.error().problem.kind, ProblemKind::Unreadable);
    EXPECT_EQ(r.error().to_string(), p.id.text() + ".json: No such file or directory (os error 2)");
}

TEST_F(BookmarkStoreTest, DeleteTwice) {
    auto p = make("x");
    ASSERT_TRUE(store.save(p, kT0));
    // The star reads the bool inside a successful result: true when a file was removed, false when
    // there was none. Repeating a delete is therefore harmless.
    EXPECT_TRUE(*store.remove(p.id));
    EXPECT_FALSE(*store.remove(p.id));
    EXPECT_FALSE(*store.remove(p.id));
}

// A mock lets a test state that a call must not happen at all, which the memory store cannot show.
// The return types stand in extra parentheses because the macro would otherwise split them at
// their commas.
class CountingCredentials : public CredentialStore {
  public:
    MOCK_METHOD((runtime::Result<void, CredentialError>), store,
                (const CredentialRef&, const Secret&), (override));
    MOCK_METHOD((runtime::Result<std::optional<Secret>, CredentialError>), retrieve,
                (const CredentialRef&), (override));
    MOCK_METHOD((runtime::Result<bool, CredentialError>), remove, (const CredentialRef&),
                (override));
};

TEST_F(BookmarkStoreTest, DeleteWithCredential) {
    auto p = make("x");
    ASSERT_TRUE(store.save(p, kT0));
    CountingCredentials untouched;
    // The profile has no credential_ref yet, so the credential store must not even be asked.
    EXPECT_CALL(untouched, remove).Times(0);
    auto r = store.delete_with_credential(p, untouched);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->removed);
    EXPECT_FALSE(r->orphaned);

    MemoryCredentialStore credentials;
    auto ref = store.store_credential(p.id, Secret::from_text("s3cret"), credentials);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->text(), "vellicast/bookmark/" + p.id.text());
    EXPECT_FALSE(std::filesystem::exists(file_of(p)));  // storing touches no file
    // The caller has to put the returned reference into the profile and save it; store_credential
    // changes neither.
    p.credential_ref = *ref;
    ASSERT_TRUE(store.save(p, kT0));
    credentials.fail_with(CredentialError::access_denied());
    // With the credential store refusing, the file still goes, and the password left behind is
    // handed back as orphaned so that the caller can tell the user.
    r = store.delete_with_credential(p, credentials);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->removed);
    EXPECT_FALSE(std::filesystem::exists(file_of(p)));
    ASSERT_TRUE(r->orphaned);
    EXPECT_EQ(r->orphaned->reference, *ref);
    EXPECT_EQ(r->orphaned->message, "the credential store refused access");

    // No file, password still there: the password goes anyway.
    credentials.fail_with(std::nullopt);
    // removed speaks only of the file, which the previous call already deleted; the empty
    // credential store shows that the password went this time.
    r = store.delete_with_credential(p, credentials);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->removed);
    EXPECT_FALSE(r->orphaned);
    EXPECT_EQ(credentials.size(), 0u);
}

TEST_F(BookmarkStoreTest, RecordConnection) {
    auto p = make("x");
    ASSERT_TRUE(store.save(p, kT0));
    const auto now = *parse_rfc3339("2024-06-01T10:00:00.9Z");
    auto r = store.record_connection(p.id, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(*format_rfc3339(*r->last_connected_at), "2024-06-01T10:00:00Z");
    // The returned profile keeps the old updated_at, because save stamps what it writes and not
    // the caller's copy. The file read back below has the new stamp.
    EXPECT_EQ(r->updated_at, kT0);
    auto loaded = *store.load(p.id);
    EXPECT_EQ(loaded.updated_at, now.with_zero_subsecond());
    EXPECT_EQ(loaded.last_connected_at, now.with_zero_subsecond());
}

// Many threads change different fields of one profile at once, through
// record_connection and update; none of the changes may be lost.
TEST_F(BookmarkStoreTest, ConcurrentChangesLoseNothing) {
    auto p = make("shared");
    ASSERT_TRUE(store.save(p, kT0));
    // The final name must stay within the limit of 128 characters: 6 for \"shared\" plus 7 * 12 =
    // 84 signs makes 90. Raising either constant too far would make updates fail validation.
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t == 0) {
                    // Only thread 0 records connections, at rising times, so the value expected at
                    // the end is that of its last round, kT0 + 1011 seconds.
                    const auto at = DateTime::from_unix(kT0.unix_seconds() + 1000 + i);
                    if (!store.record_connection(p.id, at)) ++failures;
                } else {
                    // Appending depends on the value just read, so two overlapping updates that
                    // read the same name would lose a sign and shorten the result.
                    auto r = store.update(p.id, kT0, [](ConnectionProfile& q) { q.name += "+"; });
                    if (!r) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto loaded = store.load(p.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "shared" + std::string((kThreads - 1) * kRounds, '+'));
    EXPECT_EQ(loaded->last_connected_at,
              DateTime::from_unix(kT0.unix_seconds() + 1000 + kRounds - 1));
    // A leftover temporary would mean that some write did not finish with its rename or clean up
    // after itself.
    for (const auto& e : std::filesystem::directory_iterator(store.folder())) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp"));
    }
}

// Saves of different profiles from several threads all land.
TEST_F(BookmarkStoreTest, ConcurrentSavesAllLand) {
    std::vector<ConnectionProfile> profiles;
    for (int i = 0; i < 24; ++i) profiles.push_back(make("p" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread 1 takes indexes 1, 5, 9 and so on up to 21, so no profile is touched by two
            // threads. The vector is complete before the threads start and is only read by them.
            for (std::size_t i = static_cast<std::size_t>(t); i < profiles.size(); i += 4) {
                EXPECT_TRUE(store.save(profiles[i], kT0));
                EXPECT_TRUE(store.record_connection(profiles[i].id, kT0));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto report = store.load_all();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->profiles.size(), profiles.size());
    // The stamp exists only if the second write, from record_connection, landed on top of the
    // first save.
    for (const auto& p : report->profiles) EXPECT_TRUE(p.last_connected_at);
}

}  // namespace
}  // namespace connection_store
