// The settings panel in the real window with the App behind it: every
// setting changed through its control is saved and shown again after the
// stores and the App start anew, and a damaged settings file shows the
// defaults with a notice and stays as it is until a setting changes.
// Discovery runs only on backends the test drives.
#include "logging/log.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "connection_store/settings.hpp"
#include "logging/setup.hpp"
#include "support/sidebar_fixture.hpp"
#include "support/test_window.hpp"

namespace vellicast::testing {
namespace {

class SettingsWindowTest : public SidebarFixture {
  protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        window_ = std::make_unique<TestWindow>(*hosts_);
        ASSERT_TRUE(window_->made());
        window_->window()->show();
    }

    void TearDown() override {
        logging::set_verbose(false);
        stop_app();
        window_.reset();
        SidebarFixture::TearDown();
    }

    app::AppParts window_parts() {
        app::AppParts parts;
        parts.window = window_->window();
        parts.facade = &window_->facade();
        parts.updates = &window_->updates();
        // No update check leaves the machine.
        parts.update_hooks.check = [](updater::Settings, updater::EventSink) {};
        return parts;
    }

    // The App as a new start finds it: new stores over the same folder.
    void restart() {
        stop_app();
        stores_->close_browses();
        auto opened = stores::Stores::open(data_.path(), credentials_);
        ASSERT_TRUE(opened) << opened.error().to_string();
        stores_ = std::move(opened).value();
        auto parts = window_parts();
        parts.hosts = hosts_.get();
        parts.discovery = discovery_->backends(discovery_);
        make_app(true, std::move(parts));
        ASSERT_TRUE(until([&] { return loaded(); }));
    }

    void stop_app() {
        if (!app_) return;
        app_->tabs().disconnect_all();
        app::uninstall();
        app_.reset();
    }

    QQuickItem* find(const QString& name) { return window_->find(name); }
    void click(const char* name) {
        QQuickItem* item = find(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
    }
    bool shown(const char* name) {
        QQuickItem* item = find(QString::fromLatin1(name));
        return item != nullptr && item->property("checked").toBool();
    }
    // Opens the settings from the sidebar's button, as a person would.
    void open_settings() {
        click("sidebar_settings");
        ASSERT_TRUE(until([&] { return find("settings_panel") != nullptr; }));
        // A frame lays the panel out.
        (void)window_->window()->grabWindow();
        QCoreApplication::processEvents();
    }
    connection_store::AppSettings on_disk() { return stores_->settings().load().settings; }
    std::filesystem::path settings_file() { return stores_->settings().path(); }

    std::unique_ptr<TestWindow> window_;
};

struct Round {
    bool discovery, check_rdp_port, verbose, h264;
};

TEST_F(SettingsWindowTest, EverySettingChangedThroughItsControlSurvivesARestart) {
    write_settings(false);
    restart();
    open_settings();
    // From the start's values (discovery off, the check on) to the other
    // side, and back.
    const Round rounds[] = {{true, false, true, true}, {false, true, false, false}};
    for (const Round& r : rounds) {
        // The Remote Desktop switch takes clicks only while discovery is on:
        // discovery goes first when it turns on and last when it turns off.
        std::vector<std::pair<const char*, bool>> wanted = {
            {"settings_check_rdp_port", r.check_rdp_port},
            {"settings_verbose_logging", r.verbose},
            {"settings_force_h264", r.h264}};
        if (r.discovery) {
            wanted.insert(wanted.begin(), {"settings_discovery", true});
        } else {
            wanted.emplace_back("settings_discovery", false);
        }
        for (const auto& [name, on] : wanted) {
            EXPECT_NE(shown(name), on) << name;
            click(name);
            EXPECT_EQ(shown(name), on) << name;
        }
        const connection_store::AppSettings expected{1, r.discovery, r.check_rdp_port, r.verbose,
                                                     r.h264};
        EXPECT_TRUE(until([&] { return on_disk() == expected; })) << r.discovery;
        // The effects where their subsystems exist.
        EXPECT_EQ(app_->settings_panel().checks_rdp_port(), r.check_rdp_port);
        EXPECT_TRUE(until([&] { return discovery_->alive() == (r.discovery ? 2 : 0); }));
        if (!logging::filter_from_env()) {
            EXPECT_EQ(logging::enabled(logging::Level::Debug, "vellicast::app"), r.verbose);
        }
        // A new VNC session asks for H.264 as the switch says.
        const std::size_t before = engine_.count();
        app_->sessions().connect_ad_hoc(r.h264 ? "10.0.3.1:5900" : "10.0.3.2:5900", std::nullopt,
                                        session::Protocol::Vnc);
        ASSERT_TRUE(until([&] { return engine_.count() > before; }));
        EXPECT_EQ(engine_.last()->config().h264, r.h264);

        click("settings_done");
        ASSERT_FALSE(hosts_->settings_open());
        restart();
        open_settings();
        EXPECT_EQ(shown("settings_discovery"), r.discovery);
        EXPECT_EQ(shown("settings_check_rdp_port"), r.check_rdp_port);
        EXPECT_EQ(shown("settings_verbose_logging"), r.verbose);
        EXPECT_EQ(shown("settings_force_h264"), r.h264);
        EXPECT_EQ(find("settings_check_rdp_port")->isEnabled(), r.discovery);
    }
    click("settings_done");
    EXPECT_TRUE(until([&] { return find("sheet") == nullptr; }));
    EXPECT_FALSE(hosts_->settings_open());
}

TEST_F(SettingsWindowTest, ADamagedFileShowsTheDefaultsAndANoticeAndIsKeptUntilAChange) {
    write_settings(false);
    const std::string damaged = "{\"schema_version\": 1, \"discovery_enabled\": fals";
    {
        std::FILE* f = std::fopen(settings_file().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(damaged.data(), 1, damaged.size(), f);
        std::fclose(f);
    }
    restart();
    open_settings();
    // The defaults: discovery and the Remote Desktop check on, the rest off.
    EXPECT_TRUE(shown("settings_discovery"));
    EXPECT_TRUE(shown("settings_check_rdp_port"));
    EXPECT_FALSE(shown("settings_verbose_logging"));
    EXPECT_FALSE(shown("settings_force_h264"));
    QQuickItem* notice = find("settings_problem");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->property("text").toString().startsWith("settings.json is not readable: "))
        << notice->property("text").toString().toStdString();
    // Starting, discovering and showing the settings write nothing.
    EXPECT_TRUE(until([&] { return discovery_->alive() == 2; }));
    click("settings_done");
    open_settings();
    QTest::qWait(100);
    EXPECT_EQ(read_file(settings_file()), damaged);

    // The first change writes the whole file, with the defaults around it.
    click("settings_force_h264");
    const connection_store::AppSettings expected{1, true, true, false, true};
    EXPECT_TRUE(until([&] { return on_disk() == expected; }));
    EXPECT_TRUE(stores_->settings().load().warnings.empty());
}

}  // namespace
}  // namespace vellicast::testing
