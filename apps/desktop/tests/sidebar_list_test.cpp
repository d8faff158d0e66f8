// The sidebar's list against a real connection store: what the load shows,
// filters and the search, the selection, opening rows and Return in the
// search field.

#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "connection_store/recent.hpp"
#include "support/host_builders.hpp"
#include "support/sidebar_fixture.hpp"

namespace vellicast::testing {
namespace {

using connection_store::Protocol;

QString b(const connection_store::ConnectionProfile& profile) {
    return QString::fromStdString("b:" + profile.id.text());
}

class SidebarListTest : public SidebarFixture {};

TEST_F(SidebarListTest, BeforeTheLoadThereAreNoRowsAndTheDefaultSettings) {
    // The load's result reaches the App only through the event loop, which
    // has not run yet.
    app::AppParts parts;
    parts.hosts = hosts_.get();
    parts.discovery = discovery_->backends(discovery_);
    save_named("Studio", "10.0.0.5:5900");
    make_app(true, std::move(parts));
    EXPECT_EQ(app_->sidebar().rows().rowCount(), 0);
    EXPECT_EQ(hosts_->rows(), &app_->sidebar().rows());
    EXPECT_EQ(hosts_->editor(), &app_->editor().rows());
    EXPECT_EQ(hosts_->problems(), &app_->settings_panel().problem_rows());
    const vellicast_ui::SettingsData defaults = hosts_->settings();
    EXPECT_TRUE(defaults.discovery);
    EXPECT_TRUE(defaults.check_rdp_port);
    EXPECT_FALSE(defaults.verbose_logging);
    EXPECT_FALSE(defaults.force_h264);
    // This platform's shortcuts name the Control key.
    EXPECT_FALSE(hosts_->mac_client());
    EXPECT_TRUE(until([&] { return loaded(); }));
    EXPECT_EQ(row_keys().size(), 1);
}

TEST_F(SidebarListTest, LoadShowsSavedHostsRecentSessionsAndProblems) {
    const auto lab = save_named("Lab", "10.0.0.50:5900");
    const auto mac = save_named("mac", "mac.local:5901");
    write_file(stores_->bookmarks().folder() / "00000000-0000-4000-8000-00000000beef.json", "{");
    std::vector<connection_store::RecentSession> recents{
        recent_session("Office", "office", 3389, std::nullopt, Protocol::Rdp)};
    auto failed = recent_session("Refused", "10.9.9.9", 5900);
    failed.outcome = connection_store::RecentOutcome::failed("refused");
    recents.push_back(failed);
    ASSERT_TRUE(stores_->recent().write({1, recents}));
    start();

    EXPECT_EQ(row_keys(), (QStringList{b(lab), b(mac), "h:recent", "r:0"}));
    EXPECT_EQ(hosts_->selected_key(), b(lab));
    EXPECT_EQ(hosts_->filter(), 0);
    EXPECT_EQ(app_->sidebar().rows().row(3).detail, "office:3389, rdp");
    EXPECT_EQ(hosts_->problem_count(), 1);
    ASSERT_EQ(app_->settings_panel().problem_rows().rowCount(), 1);
    EXPECT_EQ(app_->settings_panel().problem_rows().row(0).name,
              "00000000-0000-4000-8000-00000000beef.json");
    EXPECT_EQ(app_->settings_panel().problem_rows().row(0).kind, 2);  // malformed
}

TEST_F(SidebarListTest, FiltersAndSearch) {
    const auto lab = save_named("Lab", "10.0.0.50:5900");
    const auto mac = save_named("Mac mini", "192.168.1.7:5900");
    start();
    type("MAC");
    EXPECT_EQ(row_keys(), (QStringList{b(mac)}));
    EXPECT_EQ(hosts_->selected_key(), b(mac));
    type("192.168");
    EXPECT_EQ(row_keys(), (QStringList{b(mac)}));
    type("nothing");
    EXPECT_TRUE(row_keys().isEmpty());
    EXPECT_EQ(hosts_->selected_key(), "");
    type("");
    EXPECT_EQ(row_keys(), (QStringList{b(lab), b(mac)}));

    actions_.set_filter(2);  // Nearby: nothing discovered
    EXPECT_TRUE(row_keys().isEmpty());
    EXPECT_EQ(hosts_->filter(), 2);
    for (int ignored : {4, -1}) {
        actions_.set_filter(ignored);
        EXPECT_EQ(hosts_->filter(), 2) << ignored;
        EXPECT_TRUE(row_keys().isEmpty());
    }
    actions_.set_filter(1);
    EXPECT_EQ(row_keys(), (QStringList{b(lab), b(mac)}));
}

TEST_F(SidebarListTest, SelectionMovesOneHostRowAndNeverWraps) {
    const auto a = save_named("A", "10.0.0.1:5900");
    const auto c = save_named("C", "10.0.0.3:5900");
    ASSERT_TRUE(stores_->recent().write({1, {recent_session("R", "10.0.0.9", 5900)}}));
    start();
    ASSERT_EQ(row_keys(), (QStringList{b(a), b(c), "h:recent", "r:0"}));
    actions_.move(-5);
    EXPECT_EQ(hosts_->selected_key(), b(a));
    actions_.move(1);
    EXPECT_EQ(hosts_->selected_key(), b(c));
    actions_.move(0);  // a zero delta moves down too; the header is skipped
    EXPECT_EQ(hosts_->selected_key(), "r:0");
    actions_.move(3);
    EXPECT_EQ(hosts_->selected_key(), "r:0");
    // Keys that name no host row end on the first one.
    for (const char* key : {"h:recent", "b:gone", ""}) {
        actions_.select(key);
        EXPECT_EQ(hosts_->selected_key(), b(a)) << key;
    }
    actions_.select("r:0");
    EXPECT_EQ(hosts_->selected_key(), "r:0");
    // A filter that hides it selects the first visible host row.
    actions_.set_filter(2);
    EXPECT_EQ(hosts_->selected_key(), "r:0");
    actions_.set_filter(1);
    type("C");
    EXPECT_EQ(hosts_->selected_key(), b(c));
}

TEST_F(SidebarListTest, SelectingARowClearsTheOrphanLine) {
    const auto a = save_named("A", "10.0.0.1:5900");
    start();
    app_->sidebar().set_alert(
        std::pair<std::string, std::string>{"vellicast/bookmark/x", "locked"});
    EXPECT_EQ(hosts_->orphan_key(), "vellicast/bookmark/x");
    actions_.select(b(a));
    EXPECT_EQ(hosts_->orphan_key(), "");
    EXPECT_EQ(hosts_->orphan_error(), "");
}

// Return in the search field, by what the field holds.
class ReturnTest : public SidebarFixture {
  protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        lab_ = save_named("Lab", "10.0.0.50:5900");
        office_ = save_named("Office", "10.0.0.6:3389", Protocol::Rdp);
        start();
    }
    void submit(const QString& text) {
        type(text);
        actions_.submit(text);
    }
    // The address of the newest VNC or RDP session, once one opened.
    std::string vnc_address(std::size_t count) {
        EXPECT_TRUE(until([&] { return engine_.count() == count; })) << count;
        return engine_.count() == count ? engine_.last()->config().address : std::string();
    }
    connection_store::ConnectionProfile lab_, office_;
};

TEST_F(ReturnTest, APartialAddressMatchConnectsToTheTypedAddress) {
    // 10.0.0.5 is part of the Lab's 10.0.0.50, which is selected as the
    // first match; the typed host is what opens.
    submit("10.0.0.5");
    EXPECT_EQ(vnc_address(1), "10.0.0.5:5900");
    EXPECT_EQ(hosts_->query(), "");
    EXPECT_EQ(app_->sidebar().query(), "");
    EXPECT_EQ(row_keys().size(), 2);
}

TEST_F(ReturnTest, AnExactAddressOpensTheSavedHost) {
    submit(" 10.0.0.50:5900 ");
    EXPECT_EQ(vnc_address(1), "10.0.0.50:5900");
    EXPECT_EQ(app_->tabs().tab_at(0)->profile_id, lab_.id);
    // A row was opened: the text stays.
    EXPECT_EQ(hosts_->query(), " 10.0.0.50:5900 ");
}

TEST_F(ReturnTest, ANameOpensTheFirstMatch) {
    submit("la");
    EXPECT_EQ(vnc_address(1), "10.0.0.50:5900");
    EXPECT_EQ(app_->tabs().tab_at(0)->profile_id, lab_.id);
}

TEST_F(ReturnTest, APickedRowOpensWhateverTheFieldHolds) {
    type("10.0");
    actions_.move(1);  // Office, picked with the arrow key
    ASSERT_EQ(hosts_->selected_key(), b(office_));
    actions_.submit("10.0");
    EXPECT_TRUE(until([&] { return rdp_engine_.count() == 1; }));
    EXPECT_EQ(engine_.count(), 0u);
    EXPECT_EQ(hosts_->query(), "10.0");
}

TEST_F(ReturnTest, RdpPrefixAndUnusableText) {
    submit("rdp://server/");
    EXPECT_TRUE(until([&] { return rdp_engine_.count() == 1; }));
    EXPECT_EQ(app_->tabs().tab_at(0)->address, "server:3389");
    // The prefix is exactly lower case; the rest is no address.
    submit("RDP://server");
    submit("rdp://");
    submit("two words");
    QTest::qWait(50);
    EXPECT_EQ(rdp_engine_.count(), 1u);
    EXPECT_EQ(engine_.count(), 0u);
    EXPECT_EQ(hosts_->query(), "two words");
    // An exact address with the wrong protocol is not that row.
    submit("10.0.0.6:3389");
    EXPECT_EQ(vnc_address(1), "10.0.0.6:3389");
}

TEST_F(ReturnTest, ATypedAddressWithAnOpenTabSelectsIt) {
    submit("server");
    EXPECT_EQ(vnc_address(1), "server:5900");
    submit("server:5900");
    QTest::qWait(50);
    EXPECT_EQ(engine_.count(), 1u);
    EXPECT_EQ(app_->tabs().selected(), std::optional<std::size_t>(0));
    EXPECT_EQ(hosts_->query(), "");
}

// Recent sessions and hosts saved from a typed address are named after
// their address: a typed address that is only part of such a name is not
// that row, the exact address (and port) is, and a name given by the user
// still finds its host.
TEST_F(SidebarListTest, ReturnWithRowsNamedAfterTheirAddresses) {
    save_named("10.0.0.50:5900", "10.0.0.50:5900");
    save_named("Lab 10.0.0.7", "10.0.0.70:5900");
    ASSERT_TRUE(stores_->recent().write({1, {recent_session("10.0.0.60", "10.0.0.60", 5900)}}));
    start();
    struct Case {
        QString typed;
        std::string opened;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5:5900"},         // part of the saved host's name
        {"10.0.0.6", "10.0.0.6:5900"},         // part of the recent session's name
        {"10.0.0.50", "10.0.0.50:5900"},       // the saved host itself
        {"10.0.0.60:5900", "10.0.0.60:5900"},  // the recent session itself
        {"10.0.0.50:5901", "10.0.0.50:5901"},  // another port is another host
        {"10.0.0.7", "10.0.0.70:5900"},        // part of a name the user gave
    };
    std::size_t opened = 0;
    for (const auto& c : cases) {
        type(c.typed);
        actions_.submit(c.typed);
        ASSERT_TRUE(until([&] { return engine_.count() == opened + 1; })) << c.typed.toStdString();
        ++opened;
        EXPECT_EQ(engine_.last()->config().address, c.opened) << c.typed.toStdString();
        // Closed again, so that the next address opens a tab of its own.
        app_->tabs().close_tab(0);
        ASSERT_TRUE(until([&] { return app_->tabs().tab_count() == 0; }));
    }
}

TEST_F(SidebarListTest, ActivatingRowsOpensTheirTargets) {
    const auto saved = save_named("Saved", "10.0.0.5:5900");
    ASSERT_TRUE(
        stores_->recent().write({1,
                                 {recent_session("Of saved", "elsewhere", 1, saved.id),
                                  recent_session("Deleted", "10.0.0.8", 5901, profile_id(77))}}));
    start();
    actions_.activate("r:1");
    EXPECT_TRUE(until([&] { return engine_.count() == 1; }));
    EXPECT_EQ(engine_.last()->config().address, "10.0.0.8:5901");
    actions_.activate("r:0");
    EXPECT_TRUE(until([&] { return engine_.count() == 2; }));
    EXPECT_EQ(app_->tabs().tab_at(1)->profile_id, saved.id);
    // Activating it again selects its tab.
    app_->tabs().select_tab(0);
    actions_.activate(b(saved));
    EXPECT_TRUE(until([&] { return app_->tabs().selected() == std::optional<std::size_t>(1); }));
    for (const char* nothing : {"h:recent", "r:9", "d:unknown", "x"}) {
        actions_.activate(nothing);
    }
    QTest::qWait(50);
    EXPECT_EQ(engine_.count(), 2u);
}

TEST_F(SidebarListTest, TabStatesColourTheRows) {
    const auto saved = save_named("Saved", "10.0.0.5:5900");
    start();
    actions_.activate(b(saved));
    EXPECT_TRUE(until([&] { return engine_.count() == 1; }));
    EXPECT_TRUE(until([&] {
        return app_->sidebar().rows().row(0).tone ==
               static_cast<int>(vellicast_ui::codes::Tone::Connecting);
    }));
    engine_.last()->publish(
        [](auto& s) { s.state = session_core::session::SessionState::Connected; });
    EXPECT_TRUE(until([&] {
        return app_->sidebar().rows().row(0).tone ==
               static_cast<int>(vellicast_ui::codes::Tone::Connected);
    }));
}

TEST_F(SidebarListTest, ClearingRecentSessions) {
    ASSERT_TRUE(stores_->recent().write({1, {recent_session("R", "10.0.0.9", 5900)}}));
    start();
    ASSERT_EQ(row_keys(), (QStringList{"h:recent", "r:0"}));
    actions_.header_action("h:nearby");
    // A recent.json that cannot be replaced keeps the section.
    std::filesystem::remove(stores_->recent().path());
    std::filesystem::create_directory(stores_->recent().path());
    std::filesystem::create_directory(stores_->recent().path() / "keep");
    actions_.header_action("h:recent");
    QTest::qWait(100);
    EXPECT_EQ(row_keys(), (QStringList{"h:recent", "r:0"}));
    std::filesystem::remove_all(stores_->recent().path());
    actions_.header_action("h:recent");
    EXPECT_TRUE(until([&] { return row_keys().isEmpty(); }));
    EXPECT_TRUE(stores_->recent().load().sessions.entries.empty());
}

TEST_F(SidebarListTest, CallbacksWithoutAnAppDoNothing) {
    const auto a = save_named("A", "10.0.0.1:5900");
    start();
    app::uninstall();
    actions_.select("x");
    actions_.set_filter(2);
    actions_.new_host();
    EXPECT_EQ(hosts_->selected_key(), b(a));
    EXPECT_EQ(hosts_->filter(), 0);
    EXPECT_FALSE(editor_open());
}

TEST_F(SidebarListTest, AutoconnectAtStart) {
    for (const char* value : {"rdp://server", "server"}) {
        app::AppParts parts;
        parts.environment = [value](const char* name) -> const char* {
            return std::string_view(name) == "RFB_PHASE1_AUTOCONNECT" ? value : nullptr;
        };
        if (app_) {
            app_->tabs().disconnect_all();
            app::uninstall();
            app_.reset();
        }
        start(false, std::move(parts));
    }
    EXPECT_TRUE(until([&] { return rdp_engine_.count() == 1 && engine_.count() == 1; }));
    EXPECT_EQ(engine_.last()->config().address, "server");
}

}  // namespace
}  // namespace vellicast::testing
