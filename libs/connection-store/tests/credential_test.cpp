/*
 * Checks the credential error texts and two stores that share one interface: one in memory and the
 * Secret Service one. The memory store is taken through storing, replacing, forced failure and
 * removal. The Secret Service store is only tested with no bus to reach, where each operation must
 * fail with Unavailable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "connection_store/credential.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

TEST(CredentialErrorTest, Texts) {
    EXPECT_EQ(CredentialError::unavailable().to_string(),
              "the credential store is unavailable on this platform");
    EXPECT_EQ(CredentialError::access_denied().to_string(), "the credential store refused access");
    EXPECT_EQ(CredentialError::invalid_utf8().to_string(), "stored credential is not valid UTF-8");
    EXPECT_EQ(CredentialError::failure("x").to_string(), "credential store failure: x");
}

TEST(MemoryCredentialStoreTest, BehavesLikeAStore) {
    MemoryCredentialStore store;
    const auto r = *CredentialRef::parse("vellicast/bookmark/x");
    // A missing entry is a successful result holding nothing, or false for remove, and not an
    // error.
    EXPECT_FALSE(*store.retrieve(r));
    EXPECT_FALSE(*store.remove(r));
    ASSERT_TRUE(store.store(r, Secret::from_text("one")));
    // Storing under the same reference replaces the old secret, so the size stays 1.
    ASSERT_TRUE(store.store(r, Secret::from_text("two")));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ((*store.retrieve(r))->view(), "two");
    // The forced error lasts until it is cleared with nullopt, and the stored entry survives it,
    // as the remove below shows.
    store.fail_with(CredentialError::access_denied());
    EXPECT_EQ(store.retrieve(r).error().kind, CredentialError::Kind::AccessDenied);
    store.fail_with(std::nullopt);
    EXPECT_TRUE(*store.remove(r));
    EXPECT_FALSE(*store.remove(r));
}

// No session bus at all: the Secret Service store reports itself unavailable
// (and never falls back to anything else).
TEST(SecretServiceNoBusTest, Unavailable) {
    testing::TempDir dir;
    // The address names a socket inside a new empty folder, so connecting must fail. It is set
    // before the store is built, so that a real session bus on the machine is not used.
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");
    SecretServiceCredentialStore store;
    const auto r = *CredentialRef::parse("vellicast/bookmark/nobus");
    EXPECT_EQ(store.store(r, Secret::from_text("pw")).error().kind,
              CredentialError::Kind::Unavailable);
    EXPECT_EQ(store.retrieve(r).error().kind, CredentialError::Kind::Unavailable);
    EXPECT_EQ(store.remove(r).error().kind, CredentialError::Kind::Unavailable);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace connection_store
