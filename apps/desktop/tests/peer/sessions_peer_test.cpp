// Sessions against real peers: TigerVNC's Xvnc with VNC authentication,
// FreeRDP's shadow server, and passwords kept in a private Secret Service
// (gnome-keyring).

// glib before any Qt header: Qt defines `signals` as a macro, and glib's
// D-Bus structures have members of that name.
#include "logging/log.hpp"
#include "test_support/secret_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/watcher.hpp"

#include "connection_store/credential.hpp"
#include "hosts/host_list.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "support/app_fixture.hpp"
#include "support/program.hpp"
#include "support/vnc_host.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace vellicast::app {
namespace {

using connection_store::Protocol;
using vellicast::testing::server_connections;

// Shared base for the suites that run against separate server programs. It adds one wait to
// AppFixture; the derived classes check for their tools first and only then run the base SetUp.
class PeerSessions : public vellicast::testing::AppFixture {
  protected:
    // Polls row i afresh until it shows a finished connection, for at most 20 seconds. It returns
    // false on timeout instead of failing, so callers wrap it in ASSERT_TRUE and can append the
    // server's log. A row for a later tab must exist first, which is why the tab count is awaited
    // before connected(1).
    bool connected(std::size_t i = 0) {
        return until(
            [&] {
                // Both fields must agree: status 0 alone does not count without the Connected
                // tone.
                return row(i).status == 0 &&
                       row(i).tone == static_cast<int>(vellicast_ui::codes::Tone::Connected);
            },
            std::chrono::seconds(20));
    }
};

class XvncSessions : public PeerSessions {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvnc");
        VC_REQUIRE_PROGRAM("vncpasswd");
        PeerSessions::SetUp();
    }
};

class ShadowSessions : public PeerSessions {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvfb");
        VC_REQUIRE_PROGRAM("freerdp-shadow-cli");
        VC_REQUIRE_PROGRAM("winpr-hash");
        PeerSessions::SetUp();
    }
};

// Follows one password through its whole life: refused, accepted, stored, then read back for a
// second tab that is given no typed answer.
TEST_F(XvncSessions, ATypedSignInBecomesASavedHostThatSignsInByItself) {
    vnc_test::ScratchDir dir("app-xvnc");
    // VNC authentication uses only the first eight characters of a password. "secret12" and
    // "wrongpw1" are exactly eight long, so neither is cut. An empty path means the file could not
    // be made.
    const auto file = vnc_test::Xvnc::password_file(dir.path(), "secret12");
    ASSERT_FALSE(file.empty());
    // The server is declared after dir and so is destroyed before it, which keeps the password
    // file in place for as long as the server runs.
    vnc_test::Xvnc server({"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    ASSERT_TRUE(server.ready()) << vnc_test::tail_of(server.log());
    make_app(false);

    // A typed address asks; a wrong answer is asked again and saves nothing.
    app_->sessions().connect_ad_hoc(server.address(), std::nullopt, Protocol::Vnc);
    ASSERT_TRUE(until([&] { return row(0).prompt == 1; }));
    EXPECT_EQ(row(0).status, 5) << "waiting for sign-in";
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("wrongpw1"), true);
    // prompt == 1 may still be the first question, so the error text is what shows that the wrong
    // password was answered and asked again.
    ASSERT_TRUE(until([&] { return row(0).prompt == 1 && !row(0).sign_in_error.isEmpty(); },
                      std::chrono::seconds(20)));
    EXPECT_EQ(saved_hosts(), 0u);
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("secret12"), true);
    ASSERT_TRUE(connected()) << vnc_test::tail_of(server.log());
    EXPECT_EQ(row(0).security, 2) << "VNC password: screen and clipboard not encrypted";
    ASSERT_TRUE(until([&] { return saved_hosts() == 1; }));
    // front() relies on the wait above: exactly one host is saved by now, so the list is not
    // empty.
    const auto all = stores_->bookmarks().load_all();
    ASSERT_TRUE(all);
    const auto saved = all->profiles.front();
    EXPECT_EQ(stored_password(saved.id), "secret12");

    // The saved host opens a second tab (the first is connected) and signs in
    // with the stored password.
    ASSERT_TRUE(until([&] { return app_->sidebar().host_list().bookmarks().size() == 1; }));
    app_->sessions().connect_target(hosts::ProfileTarget{saved.id.text()});
    // The second tab must exist before row 1 is read. The first tab stays open, so the count goes
    // from 1 to 2.
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 2; }));
    ASSERT_TRUE(connected(1)) << vnc_test::tail_of(server.log());
    EXPECT_EQ(app_->tabs().tab_at(1)->profile_id, saved.id);
    while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
}

// Linux lists one directory under /proc/self/task for each thread of the process, so the count
// includes the calling thread. It is a snapshot, and threads may start or end while it is taken.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

TEST_F(XvncSessions, ClosingAConnectedTabEndsTheConnectionAndItsThreads) {
    vnc_test::Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready()) << vnc_test::tail_of(server.log());
    make_app(false);
    // A first session brings up whatever the program keeps for later ones.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Taken anew in each round. If the first session takes the program from 10 threads to a
        // lasting 13, round 1 starts from 13 and must come back to 13 or fewer.
        const std::size_t threads_before = thread_count();
        app_->sessions().connect_ad_hoc(server.address(), std::nullopt, Protocol::Vnc);
        ASSERT_TRUE(connected()) << vnc_test::tail_of(server.log());
        // Exactly one connection here gives the later wait for zero its meaning: it is this
        // session's connection that ended.
        ASSERT_EQ(server_connections(server.port()), 1u);
        // The clock is read before close_tab, so the recorded time includes the call itself as
        // well as the wait for the server's side.
        const auto closed_at = std::chrono::steady_clock::now();
        app_->tabs().close_tab(0);
        EXPECT_EQ(app_->tabs().tab_count(), 0u) << "the tab goes at once";
        // Usually a few milliseconds; generous for a loaded machine.
        ASSERT_TRUE(until([&] { return server_connections(server.port()) == 0; },
                          std::chrono::seconds(30)));
        const auto took = std::chrono::steady_clock::now() - closed_at;
        RecordProperty(
            "host_saw_the_end_after_ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // Only the second round is held to its baseline, because the first may leave threads
        // behind that later sessions reuse.
        if (round == 1) {
            EXPECT_TRUE(
                until([&] { return thread_count() <= threads_before; }, std::chrono::seconds(30)))
                << thread_count() << " threads, " << threads_before << " before";
        }
        // Checked in both rounds, so round 1 counts its threads with no watcher of round 0 still
        // alive.
        ASSERT_TRUE(until([] { return live_watchers() == 0; }));
    }
}

// The credential store is the Secret Service on a bus of the test's own.
class KeyringSessions : public vellicast::testing::AppFixture {
  protected:
    // A failed ASSERT leaves SetUp at once, and GoogleTest then does not run the test body. The
    // order matters: the bus comes first, then the keyring on it, then the credential store, which
    // is in place before the base SetUp runs.
    void SetUp() override {
        VC_REQUIRE_PROGRAM("dbus-daemon");
        VC_REQUIRE_PROGRAM("gnome-keyring-daemon");
        auto& service = test_support::PrivateSecretService::get();
        ASSERT_TRUE(service.bus_ready()) << "dbus-daemon could not be started";
        ASSERT_TRUE(service.start_keyring()) << "gnome-keyring-daemon did not come up";
        credentials_ = std::make_shared<connection_store::SecretServiceCredentialStore>();
        AppFixture::SetUp();
    }
};

// The stored password "old" is tried first and refused, then "typo" is refused, then "right" is
// accepted. The keyring must keep "old" through both refusals and change only after the
// acceptance.
TEST_F(KeyringSessions, TheKeyringHoldsTheAcceptedPasswordOnly) {
    vellicast::testing::VncHost host("right");
    make_app(false);
    const auto saved = save_host(host.address(), "old");
    EXPECT_EQ(stored_password(saved.id), "old");
    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return row(0).prompt == 1; }));
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("typo"), true);
    // Two refusals are one for the stored "old" and one for "typo". Without the count, the prompt
    // left from the first refusal could satisfy this wait before "typo" was tried.
    ASSERT_TRUE(until([&] { return host.refused() == 2 && row(0).prompt == 1; }));
    EXPECT_EQ(stored_password(saved.id), "old");
    app_->tabs().submit_sign_in(0, 1, "", runtime::SecretBuffer::from_text("right"), true);
    ASSERT_TRUE(until([&] { return stored_password(saved.id) == "right"; }));
    EXPECT_TRUE(load_host(saved.id).credential_ref);
    while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
    // The host object is local to this test, so its sessions are awaited to end before it goes out
    // of scope.
    ASSERT_TRUE(until([&] { return host.running() == 0; }));
    (void)credentials_->remove(connection_store::CredentialRef::for_bookmark(saved.id));
}

// An RDP saved host against FreeRDP's shadow server: the certificate is
// confirmed on first use, remembered at the first connection, and the next
// session trusts it without asking.
TEST_F(ShadowSessions, AnRdpSavedHostConfirmsItsCertificateOnce) {
    // Declared before the server that shares it, so the display is destroyed last.
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    rdp_test::ShadowServer server(display.name(), "nla");
    ASSERT_TRUE(server.ready()) << server.log_tail();
    make_app(false);
    auto saved = save_host(server.address(), "Secret123", Protocol::Rdp);
    // save_host was given no account name, so it is set on the returned profile and saved again
    // under the same id, before the first connection reads it.
    saved.username = "tester";
    ASSERT_TRUE(stores_->bookmarks().save(saved, connection_store::DateTime::now_utc()));

    app_->sessions().connect_profile(saved.id.text());
    // Prompt 4 is the certificate question, which answer_certificate settles below; the sign-in
    // prompt is 1.
    ASSERT_TRUE(until([&] { return row(0).prompt == 4; }, std::chrono::seconds(20)))
        << server.log_tail();
    EXPECT_FALSE(row(0).new_fingerprint.isEmpty());
    app_->tabs().answer_certificate(0, true);
    ASSERT_TRUE(connected()) << server.log_tail();
    EXPECT_EQ(row(0).security, 0) << "an encrypted transport shows no warning";
    EXPECT_TRUE(row(0).ctrl_alt_del_offered);
    // The fingerprint may reach the store some time after the tab shows as connected. Closing and
    // reconnecting before that could bring the question up again.
    ASSERT_TRUE(until([&] { return load_host(saved.id).certificate_fingerprint.has_value(); }));
    app_->tabs().close_tab(0);

    app_->sessions().connect_profile(saved.id.text());
    ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 1; }));
    // Nothing answers a prompt in this second session, so a certificate question would hold it
    // until the 20 seconds ran out and fail the test.
    ASSERT_TRUE(connected()) << server.log_tail();
    while (app_->tabs().tab_count() > 0) app_->tabs().close_tab(0);
}

}  // namespace
}  // namespace vellicast::app
