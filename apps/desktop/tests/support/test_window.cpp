#include "support/test_window.hpp"

#include <gtest/gtest.h>

#include "../../ui/tests/support/find_item.hpp"
#include "support/helpers.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"

#include <QtQml/qqmlextensionplugin.h>
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast::testing {

TestWindow::TestWindow(vellicast_ui::Hosts& hosts, vellicast_ui::i18n::Language language)
    : translator_(language) {
    ensure_application();
    static bool styled = [] {
        vellicast_ui::configure_style();
        return vellicast_ui::register_fonts().is_ok();
    }();
    EXPECT_TRUE(styled);
    vellicast_ui::Texts::set_instance(&texts_);
    vellicast_ui::Hosts::set_instance(&hosts);
    vellicast_ui::Updates::set_instance(&updates_);
    vellicast_ui::EditMenu::set_instance(&edit_menu_);
    vellicast_ui::Theme::set_instance(&theme_);
    vellicast_ui::MenuText::set_instance(&menu_text_);
    vellicast_ui::SessionControls::set_instance(&session_controls_);
    vellicast_ui::PromptAnswers::set_instance(&prompt_answers_);
    vellicast_ui::WindowCommands::set_instance(&window_commands_);
    vellicast_ui::AreaReports::set_instance(&area_reports_);
    vellicast_ui::HostActions::set_instance(&host_actions_);
    vellicast_ui::UpdateActions::set_instance(&update_actions_);
    engine_ = std::make_unique<QQmlApplicationEngine>();
    vellicast_ui::prepare_engine(*engine_);
    auto facade = vellicast_ui::AppWindowFacade::create(*engine_, hosts, updates_);
    EXPECT_TRUE(facade) << (facade ? std::string() : facade.error().message.toStdString());
    if (facade) facade_ = std::move(facade).value();
}

TestWindow::~TestWindow() {
    facade_.reset();
    engine_.reset();
    vellicast_ui::Texts::set_instance(nullptr);
    vellicast_ui::Hosts::set_instance(nullptr);
    vellicast_ui::Updates::set_instance(nullptr);
    vellicast_ui::EditMenu::set_instance(nullptr);
    vellicast_ui::Theme::set_instance(nullptr);
    vellicast_ui::MenuText::set_instance(nullptr);
    vellicast_ui::SessionControls::set_instance(nullptr);
    vellicast_ui::PromptAnswers::set_instance(nullptr);
    vellicast_ui::WindowCommands::set_instance(nullptr);
    vellicast_ui::AreaReports::set_instance(nullptr);
    vellicast_ui::HostActions::set_instance(nullptr);
    vellicast_ui::UpdateActions::set_instance(nullptr);
}

QQuickItem* TestWindow::find(const QString& name) {
    return qobject_cast<QQuickItem*>(
        vellicast_ui::testing::find_by_name(window()->contentItem(), name));
}

}  // namespace vellicast::testing
