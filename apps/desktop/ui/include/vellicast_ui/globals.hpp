// The UI's application-owned globals (singleton.hpp) as one set, installed
// and cleared together: a program or a test names the objects it owns, and
// every other global is cleared, so that none is left pointing at an object
// of an earlier owner or forgotten when a global is added.
#pragma once

namespace vellicast_ui {

class AreaReports;
class EditMenu;
class HostActions;
class Hosts;
class MenuText;
class PromptAnswers;
class SessionControls;
class Texts;
class Theme;
class UpdateActions;
class Updates;
class WindowCommands;

struct GlobalSet {
    Texts* texts = nullptr;
    Hosts* hosts = nullptr;
    Updates* updates = nullptr;
    EditMenu* edit_menu = nullptr;
    Theme* theme = nullptr;
    MenuText* menu_text = nullptr;
    // What QML asks of the application.
    SessionControls* session_controls = nullptr;
    PromptAnswers* prompt_answers = nullptr;
    WindowCommands* window_commands = nullptr;
    AreaReports* area_reports = nullptr;
    HostActions* host_actions = nullptr;
    UpdateActions* update_actions = nullptr;
};

// Makes the set's objects the instances QML engines hand out; a global left
// null has none (an engine then makes a default one and says so).
void install_globals(const GlobalSet& set);
// Clears every global, before the objects installed go.
void uninstall_globals();

}  // namespace vellicast_ui
