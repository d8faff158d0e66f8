// The host editor's actions against a real connection store: opening it for
// every kind of row, the protocol's port, saving with and without passwords,
// deleting, and jobs that end after their editor was closed.

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "connection_store/folder_lock.hpp"
#include "connection_store/recent.hpp"
#include "support/host_builders.hpp"
#include "support/sidebar_fixture.hpp"

namespace vellicast::testing {
namespace {

using connection_store::Protocol;

QString b(const connection_store::ConnectionProfile& profile) {
    return QString::fromStdString("b:" + profile.id.text());
}

class SidebarEditorTest : public SidebarFixture {
  protected:
    bool saved() const { return !app_->editor().busy(); }
    // Save, and wait for the job's end.
    void save() {
        actions_.save_editor();
        EXPECT_TRUE(until([&] { return !app_->editor().busy(); }));
    }
};

TEST_F(SidebarEditorTest, NewHostSavedAndSelected) {
    start();
    actions_.new_host();
    ASSERT_TRUE(editor_open());
    EXPECT_TRUE(editor().is_new);
    EXPECT_EQ(editor().title, "");
    EXPECT_EQ(hosts_->port(), "5900");
    // The protocol's default port follows the protocol, a port of its own stays.
    const struct {
        const char* before;
        int protocol;
        const char* after;
    } ports[] = {{"5900", 1, "3389"},   {"3389", 0, "5900"}, {"", 1, "3389"},
                 {" 5900 ", 1, "3389"}, {"8080", 1, "8080"}, {"3389", 1, "3389"}};
    for (const auto& p : ports) {
        hosts_->write_port(p.before);
        actions_.protocol_chosen(p.protocol);
        EXPECT_EQ(hosts_->port(), p.after) << p.before << " " << p.protocol;
    }
    hosts_->write_name(" Studio ");
    hosts_->write_host("studio.local");
    hosts_->write_port("5901");
    hosts_->write_protocol(0);
    actions_.toggle("view-only", true);
    actions_.choice("session", 1);
    EXPECT_TRUE(editor().view_only);
    EXPECT_EQ(editor().apple_session, 1);
    save();
    EXPECT_FALSE(editor_open());
    ASSERT_EQ(saved_hosts(), 1u);
    const auto all = stores_->bookmarks().load_all();
    const auto& profile = all->profiles.front();
    EXPECT_EQ(profile.name, "Studio");
    EXPECT_EQ(profile.endpoint(), "studio.local:5901");
    EXPECT_TRUE(profile.view_only);
    EXPECT_EQ(profile.vnc.apple.session, connection_store::AppleSessionPreference::VirtualDisplay);
    EXPECT_EQ(hosts_->selected_key(), b(profile));
    EXPECT_EQ(row_keys(), (QStringList{b(profile)}));
}

TEST_F(SidebarEditorTest, RefusedTextsStayInTheEditor) {
    start();
    actions_.new_host();
    hosts_->write_name("A");
    hosts_->write_host("a");
    hosts_->write_port("59o1");
    actions_.save_editor();
    EXPECT_EQ(editor().error, "the port must be a number from 1 to 65535");
    EXPECT_FALSE(editor().busy);
    EXPECT_TRUE(editor_open());
    // The store's own check: an empty name.
    hosts_->write_name("");
    hosts_->write_port("5901");
    save();
    EXPECT_TRUE(editor_open());
    EXPECT_FALSE(editor().error.isEmpty());
    EXPECT_FALSE(editor().busy);
    EXPECT_EQ(saved_hosts(), 0u);
    // Nothing went to the password store either.
    EXPECT_EQ(held_->memory().size(), 0u);
}

TEST_F(SidebarEditorTest, AnotherProcessHoldingTheFolderLeavesTheEditorOpenWithItsError) {
    start();
    actions_.new_host();
    hosts_->write_name("Studio");
    hosts_->write_host("studio.local");
    LockHolder other(data_.path());
    ASSERT_TRUE(other.holding());

    // The save waits for the other process on its job; the window answers,
    // and after the store's patience the editor says why, with what was
    // typed still in it.
    StallMeter meter;
    actions_.save_editor();
    EXPECT_TRUE(editor().busy);
    ASSERT_TRUE(until([&] { return !app_->editor().busy(); }, std::chrono::seconds(60)));
    const auto stall = meter.longest();
    std::cout << "[ figures  ] UI thread's longest stall " << stall.count()
              << " ms while the editor's save waited for the folder" << std::endl;
    EXPECT_LT(stall, std::chrono::milliseconds(2'000));
    EXPECT_TRUE(editor_open());
    EXPECT_EQ(editor().error.toStdString(),
              (data_.path() / connection_store::kFolderLockName).string() +
                  ": held by another process for over 10000 ms");
    EXPECT_EQ(hosts_->name(), "Studio");
    EXPECT_EQ(hosts_->host(), "studio.local");
    EXPECT_EQ(saved_hosts(), 0u);

    // Once it lets go, Save again saves it.
    other.release();
    save();
    EXPECT_FALSE(editor_open());
    EXPECT_EQ(saved_hosts(), 1u);
}

TEST_F(SidebarEditorTest, EditOpensEveryKindOfRow) {
    const auto saved = save_named("Saved", "10.0.0.5:5900");
    ASSERT_TRUE(stores_->recent().write(
        {1,
         {recent_session("Of saved", "x", 1, saved.id),
          recent_session("Deleted", "10.0.0.8", 3390, profile_id(99), Protocol::Rdp)}}));
    start(true);
    discovery_->announce(
        bonjour_discovery::BackendEvent::resolved({"Mac._rfb._tcp.local.",
                                                   "Mac",
                                                   "",
                                                   {address("fe80::1%3")},
                                                   3,
                                                   {},
                                                   5902,
                                                   bonjour_discovery::DiscoverySource::Bonjour}));
    EXPECT_TRUE(until([&] { return row_keys().contains("d:Mac._rfb._tcp.local."); }));

    actions_.edit("r:0");
    EXPECT_FALSE(editor().is_new);
    EXPECT_EQ(editor().title, "Saved");
    EXPECT_EQ(hosts_->host(), "10.0.0.5");

    actions_.edit("r:1");
    EXPECT_TRUE(editor().is_new);
    EXPECT_EQ(hosts_->name(), "Deleted");
    EXPECT_EQ(hosts_->host(), "10.0.0.8");
    EXPECT_EQ(hosts_->port(), "3390");
    EXPECT_EQ(hosts_->protocol(), 1);

    actions_.edit("d:Mac._rfb._tcp.local.");
    EXPECT_TRUE(editor().is_new);
    EXPECT_EQ(hosts_->name(), "Mac");
    EXPECT_EQ(hosts_->host(), "fe80::1%3");
    EXPECT_EQ(hosts_->port(), "5902");
    EXPECT_EQ(hosts_->protocol(), 0);

    // Keys that name nothing leave the open editor.
    for (const char* key : {"r:", "r:+", "r:-1", "r:2", "h:recent", "d:none"}) {
        actions_.edit(key);
        EXPECT_EQ(hosts_->name(), "Mac") << key;
    }
    // Opening the settings closes the editor; opening the editor closes them.
    actions_.open_settings();
    EXPECT_FALSE(editor_open());
    EXPECT_TRUE(hosts_->settings_open());
    actions_.edit(b(saved));
    EXPECT_TRUE(editor_open());
    EXPECT_FALSE(hosts_->settings_open());
}

TEST_F(SidebarEditorTest, RemovingAndReplacingThePassword) {
    auto saved = save_host("10.0.0.5:5900", std::string("old"));
    start();
    actions_.edit(b(saved));
    EXPECT_TRUE(editor().password_saved);
    actions_.remove_password();
    EXPECT_FALSE(editor().password_saved);
    // Cancel deletes nothing.
    actions_.cancel_editor();
    EXPECT_EQ(stored_password(saved.id), "old");

    actions_.edit(b(saved));
    actions_.remove_password();
    save();
    EXPECT_EQ(stored_password(saved.id), std::nullopt);
    EXPECT_FALSE(load_host(saved.id).credential_ref);
    actions_.edit(b(saved));
    EXPECT_FALSE(editor().password_saved);

    hosts_->write_password("new");
    save();
    EXPECT_EQ(stored_password(saved.id), "new");
    EXPECT_TRUE(load_host(saved.id).credential_ref);
    EXPECT_EQ(hosts_->password(), "");

    actions_.edit(b(saved));
    actions_.remove_password();
    hosts_->write_password("newer");
    save();
    EXPECT_EQ(stored_password(saved.id), "newer");
    EXPECT_TRUE(load_host(saved.id).credential_ref);
}

TEST_F(SidebarEditorTest, SaveKeepsWhatWasWrittenWhileTheEditorWasOpen) {
    auto saved = save_host("10.0.0.6:3389", std::nullopt, Protocol::Rdp);
    start();
    actions_.edit(b(saved));
    // While the editor is open, a session to the host remembers its
    // certificate, its sign-in and the time it connected.
    const std::string fingerprint(64, 'e');
    const auto connected = connection_store::DateTime::from_unix(1'700'000'000);
    ASSERT_TRUE(stores_->bookmarks().update(
        saved.id, connection_store::DateTime::now_utc(), [&](auto& profile) {
            profile.certificate_fingerprint = fingerprint;
            profile.credential_ref = connection_store::CredentialRef::for_bookmark(saved.id);
            profile.last_connected_at = connected;
        }));
    hosts_->write_name("Renamed");
    actions_.toggle("wallpaper", false);
    save();
    const auto stored = load_host(saved.id);
    EXPECT_EQ(stored.name, "Renamed");
    EXPECT_FALSE(stored.rdp.experience.wallpaper);
    EXPECT_EQ(stored.certificate_fingerprint, fingerprint);
    EXPECT_TRUE(stored.credential_ref);
    EXPECT_EQ(stored.last_connected_at, connected);
    // The host list holds the profile as saved.
    ASSERT_EQ(app_->sidebar().host_list().bookmarks().size(), 1u);
    EXPECT_EQ(app_->sidebar().host_list().bookmarks()[0].certificate_fingerprint, fingerprint);

    // Forget in the editor is the one way the editor clears a fingerprint.
    actions_.edit(b(saved));
    EXPECT_FALSE(editor().certificate.isEmpty());
    actions_.forget_certificate();
    EXPECT_EQ(editor().certificate, "");
    save();
    EXPECT_FALSE(load_host(saved.id).certificate_fingerprint);
}

// Choosing a fixed size shows the size it stands for, and only the size
// fields the user can see are checked on Save.
TEST_F(SidebarEditorTest, AFixedSizeIsShownWhenChosenAndCheckedOnlyWhereShown) {
    start();
    actions_.new_host();
    hosts_->write_name("Mac");
    hosts_->write_host("mac.local");
    actions_.toggle("high-performance", true);
    actions_.choice("apple-resolution", 2);
    EXPECT_EQ(editor().apple_resolution, 2);
    EXPECT_EQ(hosts_->apple_width(), "2560");
    EXPECT_EQ(hosts_->apple_height(), "1600");
    // A size typed before stays, also after another resolution and back.
    hosts_->write_apple_width("3000");
    hosts_->write_apple_height("");
    actions_.choice("apple-resolution", 0);
    actions_.choice("apple-resolution", 2);
    EXPECT_EQ(hosts_->apple_width(), "3000");
    EXPECT_EQ(hosts_->apple_height(), "1600");
    // The RDP size likewise, with its own defaults.
    actions_.choice("resolution", 2);
    EXPECT_EQ(hosts_->rdp_width(), "1280");
    EXPECT_EQ(hosts_->rdp_height(), "800");
    actions_.choice("resolution", 1);
    EXPECT_EQ(hosts_->rdp_width(), "1280") << "the texts are not taken back";

    // Shown, a size out of range stops the save.
    hosts_->write_apple_width("12");
    actions_.save_editor();
    EXPECT_EQ(editor().error, "the width and height must be 200 to 8192 pixels");
    // With high performance off the Apple size is hidden: a size the user
    // cannot see does not stop the save, and the profile keeps its size.
    actions_.toggle("high-performance", false);
    save();
    EXPECT_FALSE(editor_open());
    ASSERT_EQ(saved_hosts(), 1u);
    const auto all = stores_->bookmarks().load_all();
    EXPECT_EQ(all->profiles.front().vnc.apple.resolution,
              connection_store::AppleResolution::fixed(2560, 1600));
}

TEST_F(SidebarEditorTest, ASaveOfAHostForgottenMeanwhileWritesItAgain) {
    auto saved = save_named("Gone", "10.0.0.7:5900");
    start();
    actions_.edit(b(saved));
    ASSERT_TRUE(stores_->bookmarks().remove(saved.id));
    save();
    EXPECT_FALSE(editor_open());
    EXPECT_EQ(load_host(saved.id).name, "Gone");
}

// A save that ends after Escape closed its editor and another one opened.
TEST_F(SidebarEditorTest, AJobThatEndsLateLeavesTheNextEditorAlone) {
    const auto first = save_named("First", "10.0.0.1:5900");
    start();
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failing save" : "good save");
        actions_.edit(b(first));
        hosts_->write_password("secret");
        held_->hold();
        held_->memory().fail_with(
            fails ? std::optional(connection_store::CredentialError::access_denied())
                  : std::nullopt);
        actions_.save_editor();
        ASSERT_TRUE(until([&] { return held_->waiting(); }));
        actions_.cancel_editor();
        actions_.new_host();
        hosts_->write_name("Next");
        ASSERT_TRUE(editor().busy);
        // A second save waits for the first job.
        actions_.save_editor();
        held_->release();
        EXPECT_TRUE(until([&] { return !app_->editor().busy(); }));
        QTest::qWait(20);
        EXPECT_TRUE(editor_open());
        EXPECT_TRUE(editor().is_new);
        EXPECT_EQ(editor().error, "");
        EXPECT_FALSE(editor().busy);
        EXPECT_EQ(hosts_->name(), "Next");
        actions_.cancel_editor();
    }
    held_->memory().fail_with(std::nullopt);
    EXPECT_EQ(stored_password(first.id), "secret");
    EXPECT_EQ(saved_hosts(), 1u);
}

TEST_F(SidebarEditorTest, ForgettingAHost) {
    auto saved = save_host("10.0.0.5:5900", std::string("pw"));
    const auto other = save_named("Other", "10.0.0.9:5900");
    ASSERT_TRUE(stores_->recent().write({1,
                                         {recent_session("Saved", "10.0.0.5", 5900, saved.id),
                                          recent_session("Other", "10.0.0.9", 5900, other.id)}}));
    start();
    actions_.edit(b(saved));
    actions_.forget();
    EXPECT_TRUE(editor().confirming);
    actions_.cancel_forget();
    EXPECT_FALSE(editor().confirming);
    // The password cannot be removed: the host goes, its password stays.
    held_->memory().fail_with(connection_store::CredentialError::access_denied());
    actions_.confirm_forget();
    EXPECT_TRUE(until([&] { return !editor_open(); }));
    EXPECT_EQ(row_keys(), (QStringList{b(other), "h:recent", "r:0"}));
    EXPECT_EQ(app_->sidebar().rows().row(2).name, "Other");
    EXPECT_EQ(saved_hosts(), 1u);
    EXPECT_EQ(hosts_->orphan_key(),
              QString::fromStdString("vellicast/bookmark/" + saved.id.text()));
    EXPECT_FALSE(hosts_->orphan_error().isEmpty());
    actions_.select(b(other));
    EXPECT_EQ(hosts_->orphan_key(), "");
}

TEST_F(SidebarEditorTest, ForgetNeedsASavedHostAndNoRunningJob) {
    const auto saved = save_named("Saved", "10.0.0.5:5900");
    start();
    actions_.new_host();
    actions_.confirm_forget();
    EXPECT_FALSE(app_->editor().busy());
    actions_.edit(b(saved));
    hosts_->write_password("x");
    held_->hold();
    actions_.save_editor();
    ASSERT_TRUE(until([&] { return held_->waiting(); }));
    actions_.confirm_forget();  // a save runs
    held_->release();
    EXPECT_TRUE(until([&] { return !app_->editor().busy(); }));
    EXPECT_EQ(saved_hosts(), 1u);
}

}  // namespace
}  // namespace vellicast::testing
