// The credential store against a real Secret Service: a private session bus
// (dbus-daemon with no activatable services) and gnome-keyring-daemon's
// secrets component on it, both started here and stopped by their ids.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "connection_store/bookmarks.hpp"
#include "connection_store/credential.hpp"
#include "support/temp_dir.hpp"
#include "test_support/peers.hpp"

extern char** environ;

namespace connection_store {
namespace {

using testing::TempDir;
using testing::write_file;

// A child process; stdin and stdout optionally piped.
struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin
    int out = -1;  // our end of its stdout

    static Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
        Child c;
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        }
        if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            c.pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (in_pipe[0] >= 0) ::close(in_pipe[0]);
        if (out_pipe[1] >= 0) ::close(out_pipe[1]);
        c.in = in_pipe[1];
        c.out = out_pipe[0];
        return c;
    }

    void stop() {
        if (in >= 0) ::close(in), in = -1;
        if (out >= 0) ::close(out), out = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

bool name_has_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

bool wait_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 250; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One private bus per test process; the keyring can be started and stopped
// on it. Environment variables are set before anything connects to a bus.
class Peers {
  public:
    static Peers& get() {
        static Peers peers;
        return peers;
    }

    bool bus_ready() const { return !address_.empty(); }

    bool start_keyring() {
        if (keyring_.pid > 0) return true;
        // libsecret keeps a proxy of the service it met last.
        secret_service_disconnect();
        keyring_ = Child::spawn(
            {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, true,
            false);
        if (keyring_.pid <= 0) return false;
        const char password[] = "peer-test-password";
        (void)::write(keyring_.in, password, sizeof password - 1);
        ::close(keyring_.in);
        keyring_.in = -1;
        return wait_until([] { return name_has_owner("org.freedesktop.secrets"); });
    }

    void stop_keyring() {
        keyring_.stop();
        wait_until([] { return !name_has_owner("org.freedesktop.secrets"); });
        secret_service_disconnect();
    }

    ~Peers() {
        keyring_.stop();
        bus_.stop();
    }

  private:
    Peers() {
        const auto run = home_ / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::unsetenv("DISPLAY");
        // No <servicedir>: nothing on this bus can be started on demand.
        const auto config = home_ / "bus.conf";
        write_file(
            config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                run.string() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        bus_ = Child::spawn(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            false, true);
        if (bus_.pid <= 0) return;
        std::string line;
        char c = 0;
        while (::read(bus_.out, &c, 1) == 1 && c != '\n') line += c;
        if (line.empty()) return;
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    TempDir home_;
    Child bus_;
    Child keyring_;
    std::string address_;
};

CredentialRef item_ref(const std::string& account) {
    return *CredentialRef::parse("vellicast/bookmark/" + account);
}

class SecretServiceTest : public ::testing::Test {
  protected:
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
    auto none = store.retrieve(r);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);
    auto removed = store.remove(r);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);

    ASSERT_TRUE(store.store(r, Secret::from_text("first")));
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
    ASSERT_TRUE(store.store(a, Secret::from_text("")));
    ASSERT_TRUE(store.store(b, Secret::from_text("bee")));
    auto got = store.retrieve(a);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->empty());
    EXPECT_EQ((*store.retrieve(b))->view(), "bee");
    EXPECT_TRUE(*store.remove(a));
    EXPECT_EQ((*store.retrieve(b))->view(), "bee");
    EXPECT_TRUE(*store.remove(b));
}

TEST_F(SecretServiceTest, NonUtf8SecretIsReportedAndKept) {
    const auto r = item_ref("binary");
    const std::uint8_t raw[] = {'p', 0xff, 0xfe, 'w', 0x00, 'd'};
    ASSERT_TRUE(store.store(r, Secret(std::span<const std::uint8_t>(raw))));
    auto got = store.retrieve(r);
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
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("vellicast"));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(r.text().c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>("vellicast"));
    gchar* found = secret_password_lookupv_sync(nullptr, attrs, nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "pw");
    secret_password_free(found);
    g_hash_table_unref(attrs);
    EXPECT_TRUE(*store.remove(r));
}

TEST_F(SecretServiceTest, BookmarkStoreRoundTrip) {
    TempDir data;
    auto bookmarks = std::move(BookmarkStore::open(data.path()).value());
    auto p = ConnectionProfile::create("Mac", "mac.local", 5900, DateTime::now_utc());
    auto reference = bookmarks.store_credential(p.id, Secret::from_text("hunter2"), store);
    ASSERT_TRUE(reference) << reference.error().to_string();
    p.credential_ref = *reference;
    ASSERT_TRUE(bookmarks.save(p, DateTime::now_utc()));
    auto loaded = bookmarks.load(p.id);
    ASSERT_TRUE(loaded && loaded->credential_ref);
    EXPECT_EQ((*store.retrieve(*loaded->credential_ref))->view(), "hunter2");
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
            SecretServiceCredentialStore local;
            const auto r = item_ref("thread-" + std::to_string(t));
            for (int i = 0; i < 3; ++i) {
                const std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
                if (!local.store(r, Secret::from_text(value))) ++failures;
                auto got = local.retrieve(r);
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
    Peers::get().stop_keyring();
    SecretServiceCredentialStore store;
    const auto r = item_ref("absent");
    auto s = store.store(r, Secret::from_text("pw"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, CredentialError::Kind::Unavailable) << s.error().to_string();
    EXPECT_EQ(s.error().to_string(), "the credential store is unavailable on this platform");
    auto g = store.retrieve(r);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, CredentialError::Kind::Unavailable) << g.error().to_string();
    auto d = store.remove(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, CredentialError::Kind::Unavailable) << d.error().to_string();
}

}  // namespace
}  // namespace connection_store
