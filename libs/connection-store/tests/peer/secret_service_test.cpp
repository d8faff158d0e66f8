// The credential store against a real Secret Service: a private session bus
// (dbus-daemon with no activatable services) and gnome-keyring-daemon's
// secrets component on it, both started here and stopped by their ids.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <thread>

#include "connection_store/bookmarks.hpp"
#include "connection_store/credential.hpp"
#include "support/temp_dir.hpp"
#include "test_support/peers.hpp"
#include "test_support/secret_service.hpp"

namespace connection_store {
namespace {

using testing::TempDir;
using Peers = test_support::PrivateSecretService;

// The parse result is dereferenced unchecked, so the account must keep the whole text within what
// CredentialRef::parse accepts: printable ASCII, at most 255 bytes. The prefix is the one
// CredentialRef::for_bookmark puts before a profile id.
CredentialRef item_ref(const std::string& account) {
    return *CredentialRef::parse("vellicast/bookmark/" + account);
}

class SecretServiceTest : public ::testing::Test {
  protected:
    // Runs before each test body, so the keyring is asked for again even when
    // SecretServiceAbsentTest, which calls stop_keyring(), ran earlier in the process. A fatal
    // assertion here makes GoogleTest skip the body, so no test goes on without a bus and a
    // keyring.
    void SetUp() override {
        VC_REQUIRE_PROGRAM("dbus-daemon");
        VC_REQUIRE_PROGRAM("gnome-keyring-daemon");
        ASSERT_TRUE(Peers::get().bus_ready()) << "dbus-daemon could not be started";
        ASSERT_TRUE(Peers::get().start_keyring()) << "gnome-keyring-daemon did not come up";
    }
    SecretServiceCredentialStore store;
};

TEST_F(SecretServiceTest, StoreReplaceRetrieveDelete) {
    const auto r = item_ref("store-replace");
    // Results have two levels: the outer one tells whether the service answered, the inner one
    // whether an item was there. A missing item is therefore a success holding nothing, and remove
    // reports it as a success holding false.
    auto none = store.retrieve(r);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);
    auto removed = store.remove(r);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    ASSERT_TRUE(store.store(r, Secret::from_text("first")));
    // The replacement has characters outside ASCII, so the comparison below also shows that
    // multi-byte UTF-8 survives the round trip.
    ASSERT_TRUE(store.store(r, Secret::from_text("sécond ✓")));
    auto got = store.retrieve(r);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->view(), "sécond ✓");

    // One item only: the second store replaced the first.
    EXPECT_TRUE(*store.remove(r));
    EXPECT_FALSE(*store.retrieve(r));
    EXPECT_FALSE(*store.remove(r));
}

TEST_F(SecretServiceTest, EmptySecretAndReferencesKeptApart) {
    const auto a = item_ref("a"), b = item_ref("b");
    // An empty secret is still an item. It must come back as present with no bytes, which is why
    // *got is checked before empty(): a lost item would fail there instead of passing as empty.
    ASSERT_TRUE(store.store(a, Secret::from_text("")));
    ASSERT_TRUE(store.store(b, Secret::from_text("bee")));
    auto got = store.retrieve(a);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->empty());
    EXPECT_EQ((*store.retrieve(b))->view(), "bee");
    EXPECT_TRUE(*store.remove(a));
    // The two references differ only in their last part, so a removal matching on anything less
    // than the whole account would take this item too.
    EXPECT_EQ((*store.retrieve(b))->view(), "bee");
    EXPECT_TRUE(*store.remove(b));
}

TEST_F(SecretServiceTest, NonUtf8SecretIsReportedAndKept) {
    const auto r = item_ref("binary");
    // 0xff and 0xfe occur nowhere in valid UTF-8. The zero byte sits before the final 'd', so the
    // length has to come from the span; a C string would end after four bytes.
    const std::uint8_t raw[] = {'p', 0xff, 0xfe, 'w', 0x00, 'd'};
    ASSERT_TRUE(store.store(r, Secret(std::span<const std::uint8_t>(raw))));
    auto got = store.retrieve(r);
    // Storing accepts these bytes and the encoding is judged on the way out, so the failure
    // appears here and not in store().
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CredentialError::Kind::InvalidUtf8);
    EXPECT_EQ(got.error().to_string(), "stored credential is not valid UTF-8");
    // The data stays in the keyring until deleted.
    EXPECT_TRUE(*store.remove(r));
    EXPECT_FALSE(*store.retrieve(r));
}

TEST_F(SecretServiceTest, ItemsUseTheVellicastSchemaAndAttributes) {
    const auto r = item_ref("attributes");
    ASSERT_TRUE(store.store(r, Secret::from_text("pw")));
    // Found by service and account alone, as other tools see it.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    // The table is made without destroy functions and only borrows its strings, so r has to
    // outlive it. The casts are there because GLib takes plain void pointers; the strings are not
    // changed.
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("vellicast"));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(r.text().c_str()));
    // The lookup below passes no schema, so the schema name has to be given as the attribute under
    // which libsecret records it.
    g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>("vellicast"));
    gchar* found = secret_password_lookupv_sync(nullptr, attrs, nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "pw");
    // Text returned by a libsecret lookup belongs to the caller and is released with this
    // function, which also clears the memory.
    secret_password_free(found);
    g_hash_table_unref(attrs);
    EXPECT_TRUE(*store.remove(r));
}

TEST_F(SecretServiceTest, BookmarkStoreRoundTrip) {
    TempDir data;
    auto bookmarks = std::move(BookmarkStore::open(data.path()).value());
    auto p = ConnectionProfile::create("Mac", "mac.local", 5900, DateTime::now_utc());
    // Storing the credential yields a reference but leaves p as it was, since p is passed by id
    // alone. The test sets credential_ref itself before saving, so that the loaded bookmark can
    // lead back to the secret.
    auto reference = bookmarks.store_credential(p.id, Secret::from_text("hunter2"), store);
    ASSERT_TRUE(reference) << reference.error().to_string();
    p.credential_ref = *reference;
    ASSERT_TRUE(bookmarks.save(p, DateTime::now_utc()));
    auto loaded = bookmarks.load(p.id);
    ASSERT_TRUE(loaded && loaded->credential_ref);
    EXPECT_EQ((*store.retrieve(*loaded->credential_ref))->view(), "hunter2");
    // Deletion works from the loaded profile and has to take both the bookmark and its secret. The
    // retrieve at the end asks the keyring itself, so the result does not rest on what outcome
    // reports.
    auto outcome = bookmarks.delete_with_credential(*loaded, store);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->removed);
    EXPECT_FALSE(outcome->orphaned);
    EXPECT_FALSE(*store.retrieve(*reference));
}

TEST_F(SecretServiceTest, ConcurrentUse) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own store object and its own account, so no thread can overwrite
            // another's value and a mismatch would point to interference between simultaneous
            // calls.
            SecretServiceCredentialStore local;
            const auto r = item_ref("thread-" + std::to_string(t));
            for (int i = 0; i < 3; ++i) {
                const std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
                if (!local.store(r, Secret::from_text(value))) ++failures;
                auto got = local.retrieve(r);
                // The order matters: each test guards the dereference in the next one.
                if (!got || !*got || (*got)->view() != value) ++failures;
            }
            if (!local.remove(r)) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// The bus is there but nothing on it provides the Secret Service (and nothing
// can be started): every operation reports the store as unavailable and no
// secret is written anywhere else.
TEST(SecretServiceAbsentTest, Unavailable) {
    VC_REQUIRE_PROGRAM("dbus-daemon");
    ASSERT_TRUE(Peers::get().bus_ready());
    // This test does not use the fixture, so nothing starts the keyring for it, but earlier tests
    // may have left one running. The bus stays up; only the service on it goes away.
    Peers::get().stop_keyring();
    SecretServiceCredentialStore store;
    const auto r = item_ref("absent");
    auto s = store.store(r, Secret::from_text("pw"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, CredentialError::Kind::Unavailable) << s.error().to_string();
    EXPECT_EQ(s.error().to_string(), "the credential store is unavailable on this platform");
    // An absent service must be an error here and not an empty success, or a caller would take it
    // for a credential that was never stored.
    auto g = store.retrieve(r);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, CredentialError::Kind::Unavailable) << g.error().to_string();
    auto d = store.remove(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, CredentialError::Kind::Unavailable) << d.error().to_string();
}

}  // namespace
}  // namespace connection_store
