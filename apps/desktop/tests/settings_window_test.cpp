// The settings panel in the real window with the App behind it: every
// setting changed through its control is saved and shown again after the
// stores and the App start anew, and a damaged settings file shows the
// defaults with a notice and stays as it is until a setting changes.
// Discovery runs only on backends the test drives.
// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "connection_store/settings.hpp"
#include "logging/setup.hpp"
#include "support/sidebar_fixture.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)

namespace vellicast::testing {
namespace {

class SettingsWindowTest : public SidebarFixture {
  protected:
    void SetUp() override {
        SidebarFixture::SetUp();
        static bool styled = [] {
            vellicast_ui::configure_style();
            return vellicast_ui::register_fonts().is_ok();
        }();
        ASSERT_TRUE(styled);
        vellicast_ui::Texts::set_instance(&texts_);
        vellicast_ui::Hosts::set_instance(hosts_.get());
        vellicast_ui::Updates::set_instance(&updates_);
        vellicast_ui::EditMenu::set_instance(&edit_menu_);
        vellicast_ui::Theme::set_instance(&theme_);
        vellicast_ui::MenuText::set_instance(&menu_text_);
        qml_ = std::make_unique<QQmlApplicationEngine>();
        vellicast_ui::prepare_engine(*qml_);
        auto facade = vellicast_ui::AppWindowFacade::create(*qml_, *hosts_, updates_);
        ASSERT_TRUE(facade) << facade.error().message.toStdString();
        facade_ = std::move(facade).value();
        facade_->window()->show();
    }

    void TearDown() override {
        logging::set_verbose(false);
        stop_app();
        // The window before the globals it reads.
        facade_.reset();
        qml_.reset();
        SidebarFixture::TearDown();
    }

    app::AppParts window_parts() {
        app::AppParts parts;
        parts.window = facade_->window();
        parts.facade = facade_.get();
        parts.updates = &updates_;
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
        app_->disconnect_all();
        app::uninstall();
        app_.reset();
    }

    // By objectName through the object tree and the visual tree.
    QQuickItem* find(const QString& name) {
        return qobject_cast<QQuickItem*>(find_in(facade_->window()->contentItem(), name));
    }
    static QObject* find_in(QQuickItem* from, const QString& name) {
        if (from == nullptr) return nullptr;
        if (from->objectName() == name) return from;
        if (QObject* o = from->findChild<QObject*>(name)) return o;
        for (QQuickItem* child : from->childItems()) {
            if (QObject* o = find_in(child, name)) return o;
        }
        return nullptr;
    }
    void click(const char* name) {
        QQuickItem* item = find(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(facade_->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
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
        (void)facade_->window()->grabWindow();
        QCoreApplication::processEvents();
    }
    connection_store::AppSettings on_disk() { return stores_->settings().load().settings; }
    std::filesystem::path settings_file() { return stores_->settings().path(); }

    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Texts texts_{translator_};
    vellicast_ui::Updates updates_{translator_};
    vellicast_ui::EditMenu edit_menu_{nullptr};
    vellicast_ui::Theme theme_{nullptr};
    vellicast_ui::MenuText menu_text_{translator_};
    std::unique_ptr<QQmlApplicationEngine> qml_;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade_;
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
        EXPECT_EQ(app_->sidebar().check_rdp_port->load(), r.check_rdp_port);
        EXPECT_TRUE(until([&] { return discovery_->alive() == (r.discovery ? 2 : 0); }));
        if (!logging::filter_from_env()) {
            EXPECT_EQ(logging::enabled(logging::Level::Debug, "vellicast::app"), r.verbose);
        }
        // A new VNC session asks for H.264 as the switch says.
        const std::size_t before = engine_.count();
        app_->connect_ad_hoc(r.h264 ? "10.0.3.1:5900" : "10.0.3.2:5900", std::nullopt,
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
