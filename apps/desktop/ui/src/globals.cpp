/*
 * Hands the app's shared objects to the classes that publish them, in one pass over a GlobalSet.
 * Each class keeps its own instance behind set_instance, so a new global needs both a member in
 * the set and a line in install_globals.
 */
#include "vellicast_ui/globals.hpp"

#include "vellicast_ui/area_reports.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/host_actions.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/prompt_answers.hpp"
#include "vellicast_ui/session_controls.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/update_actions.hpp"
#include "vellicast_ui/updates.hpp"
#include "vellicast_ui/window_commands.hpp"

namespace vellicast_ui {

void install_globals(const GlobalSet& set) {
    Texts::set_instance(set.texts);
    Hosts::set_instance(set.hosts);
    Updates::set_instance(set.updates);
    EditMenu::set_instance(set.edit_menu);
    Theme::set_instance(set.theme);
    MenuText::set_instance(set.menu_text);
    SessionControls::set_instance(set.session_controls);
    PromptAnswers::set_instance(set.prompt_answers);
    WindowCommands::set_instance(set.window_commands);
    AreaReports::set_instance(set.area_reports);
    HostActions::set_instance(set.host_actions);
    UpdateActions::set_instance(set.update_actions);
}

void uninstall_globals() {
    // A default set goes through the same setters, so whatever install_globals sets is reset here
    // too, with no second list to keep in step.
    install_globals({});
}

}  // namespace vellicast_ui
