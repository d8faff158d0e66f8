/*
 * Checks the stored list of recent sessions: how it is read, changed and written back. Reading is
 * lenient, so a missing or damaged file gives a usable, possibly empty list, with a warning when
 * the content could not be understood. Recording puts a session at the front, drops an older one
 * with the same host and port and cuts the list to six. The tests compare what a call returns with
 * what the file then holds, and write bad files directly to reach the error paths. Cleaning up the
 * message of a failed session is tested on its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "connection_store/recent.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

RecentSession session(const std::string& host, std::uint16_t port,
                      Protocol protocol = Protocol::Vnc) {
    RecentSession s;
    s.name = host;
    s.host = host;
    s.port = port;
    s.protocol = protocol;
    // Every session carries the same time, so the order the tests expect can come only from the
    // order of the calls.
    s.at = *parse_rfc3339("2024-05-01T09:30:00Z");
    return s;
}

// Keeps the stored order, newest first, and leaves out the protocol, so a list can be compared in
// one line.
std::vector<std::string> addresses(const RecentSessions& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.host + ":" + std::to_string(e.port));
    return out;
}

TEST(RecentLoadTest, LenientReads) {
    TempDir dir;
    RecentStore store(dir.path());
    // Nothing has been written yet. A missing file is the normal first start, so it gives an empty
    // list without a warning.
    auto r = store.load();
    EXPECT_TRUE(r.sessions.entries.empty());
    EXPECT_EQ(r.sessions.schema_version, 1u);
    EXPECT_FALSE(r.warning);

    struct Case {
        std::string file;
        std::optional<std::string> warning;  // exact, or "*" for any
        // Number of entries left after loading. A document that gives a warning yields none, even
        // if part of it could be read.
        std::size_t entries;
    };
    // Leaves out profile_id and protocol, which are optional; the cases below that drop port or
    // message show fields that are not.
    const std::string entry =
        R"({"name":"n","host":"h","port":1,"at":"2024-05-01T09:30:00Z","outcome":{"kind":"connected"}})";
    std::string nine = R"({"schema_version":1,"entries":[)";
    // Nine copies of the same entry load as six: reading cuts the list to its limit but does not
    // merge entries with equal host and port, which is left to record().
    for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + entry;
    nine += "]}";
    // Objects may also be written as arrays with their fields in order. The entry with 6 elements
    // lacks its outcome and is refused, while the one with 7 is read, its leading null standing
    // for no profile id.
    const Case cases[] = {
        {"{}", "missing field `schema_version`", 0},
        {R"({"schema_version":1})", std::nullopt, 0},
        {R"({"schema_version":7})", std::nullopt, 0},
        {nine, std::nullopt, 6},
        {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`", 0},
        {R"({"schema_version":1,"entries":[{"name":"n","host":"h","at":"2024-05-01T09:30:00Z","outcome":{"kind":"connected"}}]})",
         "missing field `port`", 0},
        {R"({"schema_version":1,"entries":[{"name":"n","host":"h","port":1,"at":"2024-05-01T09:30:00Z","outcome":{"kind":"failed"}}]})",
         "missing field `message`", 0},
        {R"({"schema_version":1,"entries":[{"name":"n","host":"h","port":1,"at":"2024-05-01T09:30:00Z","outcome":{"kind":"lost"}}]})",
         "unknown variant `lost`, expected `connected` or `failed`", 0},
        {R"([1,[[null,"n","h",1,"rdp","2024-05-01T09:30:00Z"]]])",
         "invalid length 6, expected struct RecentSession with 7 elements", 0},
        {R"([1,[[null,"n","h",1,"rdp","2024-05-01T09:30:00Z",["failed","m"]]]])", std::nullopt, 1},
        {R"([])", "invalid length 0, expected struct RecentSessions with 2 elements", 0},
        {"{\"schema_version\":1} {}", "*", 0},
        {"not json", "*", 0},
    };
    for (const auto& c : cases) {
        write_file(store.path(), c.file);
        auto l = store.load();
        EXPECT_EQ(l.sessions.entries.size(), c.entries) << c.file;
        if (!c.warning) {
            EXPECT_FALSE(l.warning) << c.file << ": " << *l.warning;
        } else {
            ASSERT_TRUE(l.warning) << c.file;
            // For text that is not valid JSON only the presence of a warning is checked, not its
            // wording.
            if (*c.warning != "*") {
                EXPECT_EQ(*l.warning, *c.warning) << c.file;
            }
        }
    }
    write_file(store.path(), R"({"schema_version":7})");
    // A number from a newer schema is kept as read, without a warning.
    EXPECT_EQ(store.load().sessions.schema_version, 7u);
    // An entry without protocol is VNC.
    write_file(store.path(), R"({"schema_version":1,"entries":[)" + entry + "]}");
    EXPECT_EQ(store.load().sessions.entries.at(0).protocol, Protocol::Vnc);
}

TEST(RecentStoreTest, RecordDedupsByHostAndPortAndKeepsSix) {
    TempDir dir;
    RecentStore store(dir.path());
    // The same address with another protocol: the fourth call replaces this entry, because
    // protocol is not part of the comparison.
    ASSERT_TRUE(store.record(session("h", 5900, Protocol::Rdp)));
    ASSERT_TRUE(store.record(session("h", 5901)));
    ASSERT_TRUE(store.record(session("H", 5900)));
    auto r = store.record(session("h", 5900));
    ASSERT_TRUE(r);
    // Newest first. Host names are compared with case, so "H" stays beside "h", and recording
    // h:5900 again moved it from the end to the front.
    EXPECT_EQ(addresses(*r), (std::vector<std::string>{"h:5900", "H:5900", "h:5901"}));
    // Three entries and four more make seven, so the fourth of these pushes out h:5901. The
    // session recorded after the loop pushes out H:5900 in turn.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.record(session("n" + std::to_string(i), 1)));
    r = store.record(session("last", 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 6u);
    EXPECT_EQ(r->entries.front().host, "last");
    EXPECT_EQ(store.load().sessions, *r);
}

TEST(RecentStoreTest, SchemaVersionOnRecordAndForget) {
    TempDir dir;
    RecentStore store(dir.path());
    auto id = *ProfileId::parse("018f3264-8fbb-7abc-9def-0123456789ab");
    auto s = session("h", 1);
    s.profile_id = id;
    RecentSessions doc;
    // A document from a newer schema. Forgetting a profile keeps its number, while recording a
    // session writes the file as schema 1 again.
    doc.schema_version = 7;
    doc.entries = {s, session("k", 2)};
    ASSERT_TRUE(store.write(doc));
    auto forgotten = store.forget_profile(id);
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->schema_version, 7u);
    EXPECT_EQ(addresses(*forgotten), std::vector<std::string>{"k:2"});
    EXPECT_NE(read_file(store.path()).find("\"schema_version\": 7"), std::string::npos);
    auto recorded = store.record(session("m", 3));
    ASSERT_TRUE(recorded);
    EXPECT_NE(read_file(store.path()).find("\"schema_version\": 1"), std::string::npos);
}

TEST(RecentStoreTest, ForgetWithoutMatchDoesNotWrite) {
    TempDir dir;
    RecentStore store(dir.path());
    // This loads as an empty list, so there is no entry to forget. Writing that empty list back
    // would destroy the user's file, so the call has to succeed and leave the bytes alone.
    write_file(store.path(), "damaged");
    auto r = store.forget_profile(*ProfileId::parse("018f3264-8fbb-7abc-9def-0123456789ab"));
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(store.path()), "damaged");
}

TEST(RecentStoreTest, ClearAndFormat) {
    TempDir dir;
    RecentStore store(dir.path());
    ASSERT_TRUE(store.clear());
    // Clearing writes an empty document even where there was no file, and ends it with a newline.
    EXPECT_EQ(read_file(store.path()), "{\n  \"schema_version\": 1,\n  \"entries\": []\n}\n");
    auto s = session("h", 5900, Protocol::Rdp);
    s.profile_id = *ProfileId::parse("018f3264-8fbb-7abc-9def-0123456789ab");
    s.outcome = RecentOutcome::failed("refused");
    ASSERT_TRUE(store.record(s));
    EXPECT_EQ(read_file(store.path()), R"({
  "schema_version": 1,
  "entries": [
    {
      "profile_id": "018f3264-8fbb-7abc-9def-0123456789ab",
      "name": "h",
      "host": "h",
      "port": 5900,
      "protocol": "rdp",
      "at": "2024-05-01T09:30:00Z",
      "outcome": {
        "kind": "failed",
        "message": "refused"
      }
    }
  ]
}
)");
    // An unwritable time writes nothing.
    auto bad = session("x", 1);
    // This is the first second of the year 10000, one past what the four-digit year of RFC 3339
    // can express, so the entry cannot be turned into text.
    bad.at = DateTime::from_unix(253402300800);
    auto r = store.record(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Serialize);
    // The session recorded before is still there, so the failure came before the file was touched.
    EXPECT_EQ(store.load().sessions.entries.size(), 1u);
}

TEST(SanitizeMessage, Table) {
    const std::string letters250(250, 'a');
    // 201 characters with a blank as the 200th. The cut keeps that blank, so the result has it in
    // front of the ellipsis: the ends are trimmed before cutting, not after.
    std::string blank200 = std::string(199, 'b') + " c";
    // Each run of blanks and control characters becomes one blank, and those at the ends go. The
    // limit counts characters, not bytes: 199 letters and two accented ones are 201, so one
    // accented letter stays although it takes two bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"\tconnection\n\nrefused   ", "connection refused"},
        {"a\x01"
         "b",
         "a b"},
        {"a\u0085b\u3000c\u00a0d", "a b c d"},
        {"", ""},
        {" \t\n", ""},
        {letters250, std::string(200, 'a') + "\u2026"},
        {std::string(200, 'a'), std::string(200, 'a')},
        {blank200, std::string(199, 'b') + " \u2026"},
        {std::string(199, 'x') + "\u00e9\u00e9", std::string(199, 'x') + "\u00e9\u2026"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_message(in), out) << in;
}

TEST(RecentStoreTest, ConcurrentRecordsLoseNothing) {
    TempDir dir;
    RecentStore store(dir.path());
    std::vector<std::thread> threads;
    // Six different hosts fill the list exactly, so none is cut and a smaller count at the end
    // means that one thread's change was overwritten by another's.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back(
            [&, t] { EXPECT_TRUE(store.record(session("h" + std::to_string(t), 1))); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.load().sessions.entries.size(), 6u);
}

}  // namespace
}  // namespace connection_store
