// The App on the real main window: what App::create writes into the window
// and which of the window's callbacks reach it.
// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "app/app.hpp"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "support/helpers.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)

namespace vellicast::app {
namespace {

using vellicast::testing::TempFolder;

class WindowWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        static bool styled = [] {
            vellicast_ui::configure_style();
            return vellicast_ui::register_fonts().is_ok();
        }();
        ASSERT_TRUE(styled);
        vellicast_ui::Texts::set_instance(&texts_);
        vellicast_ui::Hosts::set_instance(&hosts_);
        vellicast_ui::Updates::set_instance(&updates_);
        vellicast_ui::EditMenu::set_instance(&edit_menu_);
        vellicast_ui::Theme::set_instance(&theme_);
        vellicast_ui::MenuText::set_instance(&menu_text_);
        engine_ = std::make_unique<QQmlApplicationEngine>();
        vellicast_ui::prepare_engine(*engine_);
        auto facade = vellicast_ui::AppWindowFacade::create(*engine_, hosts_, updates_);
        ASSERT_TRUE(facade) << facade.error().message.toStdString();
        facade_ = std::move(facade).value();
        event_loop::open();
    }
    void TearDown() override {
        uninstall();
        event_loop::close();
        facade_.reset();
        engine_.reset();
    }

    std::shared_ptr<App> make(runtime::Runtime* rt, shell_settings::ShellSettings shell) {
        AppParts parts;
        parts.window = facade_->window();
        parts.facade = facade_.get();
        parts.updates = &updates_;
        parts.data_folder = data_.path();
        parts.runtime = rt;
        parts.shell_settings = shell;
        auto app = App::create(std::move(parts));
        EXPECT_TRUE(app);
        install(*app);
        (*app)->start();
        return *app;
    }

    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Texts texts_{translator_};
    vellicast_ui::Hosts hosts_{translator_};
    vellicast_ui::Updates updates_{translator_};
    vellicast_ui::EditMenu edit_menu_{nullptr};
    vellicast_ui::Theme theme_{nullptr};
    vellicast_ui::MenuText menu_text_{translator_};
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade_;
    TempFolder data_;
};

TEST_F(WindowWiringTest, CreateWritesTheWindowsInputs) {
    auto app = make(nullptr, shell_settings::ShellSettings{1, false, 412.5f});
    EXPECT_FALSE(facade_->sidebar_visible());
    EXPECT_DOUBLE_EQ(facade_->sidebar_width(), 412.5);
    EXPECT_DOUBLE_EQ(facade_->sidebar_min_width(), 230.0);
    EXPECT_DOUBLE_EQ(facade_->sidebar_max_width(), 560.0);
    EXPECT_TRUE(facade_->windows_client());
    EXPECT_FALSE(facade_->mac_client());
    EXPECT_EQ(facade_->tabs(), &app->tab_rows());
    EXPECT_TRUE(updates_.enabled());
    EXPECT_EQ(updates_.current_version(), QStringLiteral("1.0.107"));
}

TEST_F(WindowWiringTest, SidebarAndAreaCallbacksReachTheApp) {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    auto app = make(&rt, shell_settings::ShellSettings{});
    facade_->window()->resize(1100, 700);
    facade_->window()->show();

    emit facade_->sidebar_changed(false, 9000.0);
    EXPECT_EQ(app->shell_settings(), (shell_settings::ShellSettings{1, false, 560.0f}));
    const auto file = data_.path() / "window-shell.json";
    const std::string expected =
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": false,\n  \"sidebar_width\": 560.0\n}";
    QElapsedTimer clock;
    clock.start();
    while (vellicast::testing::read_file(file) != expected && clock.elapsed() < 5000) {
        QTest::qWait(5);
    }
    EXPECT_EQ(vellicast::testing::read_file(file), expected);

    emit facade_->area_resized();
    EXPECT_TRUE(app->resize_timer().isActive());
    clock.restart();
    while (!app->settled_area() && clock.elapsed() < 5000) QTest::qWait(10);
    ASSERT_TRUE(app->settled_area());
    const AreaSize area = *app->settled_area();
    EXPECT_EQ(area.width % 2, 0u);
    EXPECT_GE(area.width, 200u);
    EXPECT_GE(area.height, 200u);
    rt.shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vellicast::app
