/*
 * Builds the real QML main window for a test: the application object, style and fonts, the globals
 * that QML reads, then the engine and the facade that owns access to the window. Each stage relies
 * on the one before it, and the destructor takes them down in reverse. Trouble is reported through
 * gtest expectations, so construction carries on to its end and a test asks made() before it
 * touches the window.
 */
#include "support/test_window.hpp"

#include <gtest/gtest.h>

#include "../../ui/tests/support/find_item.hpp"
#include "support/helpers.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/globals.hpp"

#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast::testing {

TestWindow::TestWindow(vellicast_ui::Hosts& hosts, vellicast_ui::i18n::Language language)
    : translator_(language) {
    ensure_application();
    // The static runs this lambda once per process; later windows only check the stored result
    // again.
    static bool styled = [] {
        vellicast_ui::configure_style();
        return vellicast_ui::register_fonts().is_ok();
    }();
    EXPECT_TRUE(styled);
    vellicast_ui::install_globals({.texts = &texts_,
                                   .hosts = &hosts,
                                   .updates = &updates_,
                                   .edit_menu = &edit_menu_,
                                   .theme = &theme_,
                                   .menu_text = &menu_text_,
                                   .session_controls = &session_controls_,
                                   .prompt_answers = &prompt_answers_,
                                   .window_commands = &window_commands_,
                                   .area_reports = &area_reports_,
                                   .host_actions = &host_actions_,
                                   .update_actions = &update_actions_});
    engine_ = std::make_unique<QQmlApplicationEngine>();
    vellicast_ui::prepare_engine(*engine_);
    auto facade = vellicast_ui::AppWindowFacade::create(*engine_, hosts, updates_);
    EXPECT_TRUE(facade) << (facade ? std::string() : facade.error().message.toStdString());
    if (facade) facade_ = std::move(facade).value();
}

TestWindow::~TestWindow() {
    // The facade was made on the engine, so it goes first.
    facade_.reset();
    engine_.reset();
    vellicast_ui::uninstall_globals();
}

QQuickItem* TestWindow::find(const QString& name) {
    return qobject_cast<QQuickItem*>(
        vellicast_ui::testing::find_by_name(window()->contentItem(), name));
}

}  // namespace vellicast::testing
