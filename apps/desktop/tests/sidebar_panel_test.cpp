// The sidebar made on its own from what it uses, without an App: the end of
// the load, what it hands on through its hooks, and its rows in the Hosts
// global while it lives.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/window_geometry.hpp"
#include "hosts/host_list.hpp"
#include "input/router.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::testing {
namespace {

using connection_store::ConnectionProfile;
using connection_store::DateTime;

// What the hooks were called with. The settings are optional so that a hook that never ran can be
// told from one that handed on default values, and the targets keep the order of the calls, which
// the test reads by index.
struct Handed {
    std::optional<connection_store::AppSettings> settings;
    std::vector<connection_store::BookmarkProblem> problems;
    std::vector<hosts::Target> connected;
};

class SidebarPanelTest : public ::testing::Test {
  protected:
    // The hooks write into this fixture through the captured pointer, so a panel that holds them
    // has to go before the fixture does. Each test makes its panel as a local of its body, which
    // sees to that.
    app::SidebarPanel::Hooks hooks() {
        app::SidebarPanel::Hooks h;
        h.settings_loaded = [this](connection_store::AppSettings settings,
                                   std::vector<connection_store::BookmarkProblem> problems) {
            handed_.settings = std::move(settings);
            handed_.problems = std::move(problems);
        };
        h.connect_target = [this](const hosts::Target& target) {
            handed_.connected.push_back(target);
        };
        return h;
    }

    // The order of these members matters: the tabs are built from the router and the geometry, so
    // both come first and are destroyed after them.
    input::Router router_;
    app::WindowGeometry geometry_{nullptr, nullptr};
    app::Tabs tabs_{router_, geometry_, nullptr};
    hosts::HostList list_;
    vellicast_ui::Hosts hosts_{vellicast_ui::i18n::Translator()};
    Handed handed_;
};

TEST_F(SidebarPanelTest, TheLoadHandsTheSettingsOnAndTheRowsOpenThroughTheHook) {
    app::SidebarPanel panel(app::SidebarPanel::Uses{&hosts_, nullptr, nullptr, {}}, tabs_, list_);
    panel.set_hooks(hooks());
    // The rows are in the global as soon as the panel is made, before any load has ended.
    EXPECT_EQ(hosts_.rows(), &panel.rows());

    app::HostsLoad load;
    const ConnectionProfile studio =
        ConnectionProfile::create("Studio", "10.0.0.5", 5900, DateTime::now_utc());
    load.profiles.push_back(studio);
    connection_store::BookmarkProblem problem;
    problem.file_name = "broken.json";
    problem.message = "not JSON";
    load.problems.push_back(problem);
    load.settings.force_h264 = true;
    load.settings.discovery_enabled = false;
    panel.hosts_loaded(std::move(load));

    EXPECT_TRUE(panel.loaded());
    ASSERT_TRUE(handed_.settings.has_value());
    EXPECT_TRUE(handed_.settings->force_h264);
    EXPECT_FALSE(handed_.settings->discovery_enabled);
    ASSERT_EQ(handed_.problems.size(), 1u);
    EXPECT_EQ(handed_.problems[0].file_name, "broken.json");
    ASSERT_EQ(panel.rows().rowCount(), 1);
    // A saved host's row key is "b:" and the profile's id. The same key is expected as the
    // selection, though nothing was clicked: after the load the only row is the selected one.
    const QString key = QString::fromStdString("b:" + studio.id.text());
    EXPECT_EQ(panel.rows().row(0).key, key);
    EXPECT_EQ(hosts_.selected_key(), key);

    // No tab is open for either: the saved row and a typed address go to
    // the sessions' hook.
    panel.activate_host(key.toStdString());
    panel.submit_query("10.0.0.9");
    ASSERT_EQ(handed_.connected.size(), 2u);
    // A target is one of several types. get_if gives null for the wrong one, so the assertion
    // after it must stay ahead of the read.
    const auto* saved = std::get_if<hosts::ProfileTarget>(&handed_.connected[0]);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->id, studio.id.text());
    const auto* typed = std::get_if<hosts::EndpointTarget>(&handed_.connected[1]);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->endpoint, "10.0.0.9:5900");
}

TEST_F(SidebarPanelTest, ThePanelTakesItsRowsBackFromTheGlobalWhenItGoes) {
    {
        // The inner scope ends the panel's life while the global is still there to be looked at.
        app::SidebarPanel panel(app::SidebarPanel::Uses{&hosts_, nullptr, nullptr, {}}, tabs_,
                                list_);
        EXPECT_EQ(hosts_.rows(), &panel.rows());
    }
    // Null, not the old address: the rows are part of the panel, so a pointer left here would
    // dangle.
    EXPECT_EQ(hosts_.rows(), nullptr);
}

}  // namespace
}  // namespace vellicast::testing
