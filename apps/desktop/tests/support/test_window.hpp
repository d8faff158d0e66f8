// The main window as the program makes it, with the globals it reads, for
// the tests that run the App on it. The Hosts global is the test's own; the
// controllers QML calls reach the installed App as the program's do.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <memory>

#include "../../ui/tests/support/recording_controls.hpp"
#include "app/area_reports.hpp"
#include "app/host_actions.hpp"
#include "app/prompt_answers.hpp"
#include "app/session_controls.hpp"
#include "app/update_actions.hpp"
#include "app/window_commands.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/i18n.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/texts.hpp"
#include "vellicast_ui/theme.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::testing {

// The program's window commands, with a record of what was asked of them.
class RecordedWindowCommands final : public app::WindowCommands,
                                     public vellicast_ui::testing::CallLog {
  public:
    RecordedWindowCommands() : app::WindowCommands(nullptr) {}
    void select_tab(int tab) override {
        record("select_tab", {tab});
        app::WindowCommands::select_tab(tab);
    }
    void close_tab(int tab) override {
        record("close_tab", {tab});
        app::WindowCommands::close_tab(tab);
    }
    void drag_window() override {
        record("drag_window");
        app::WindowCommands::drag_window();
    }
    void caption_action(int action) override {
        record("caption_action", {action});
        app::WindowCommands::caption_action(action);
    }
    void toggle_full_screen() override {
        record("toggle_full_screen");
        app::WindowCommands::toggle_full_screen();
    }
};

// The program's host actions, with a record of what was asked of them.
class RecordedHostActions final : public app::HostActions, public vellicast_ui::testing::CallLog {
  public:
    RecordedHostActions() : app::HostActions(nullptr) {}
    void new_host() override {
        record("new_host");
        app::HostActions::new_host();
    }
    void edit(const QString& key) override {
        record("edit", {key});
        app::HostActions::edit(key);
    }
    void open_settings() override {
        record("open_settings");
        app::HostActions::open_settings();
    }
};

class TestWindow {
  public:
    // Installs the globals, `hosts` among them, and makes the window; a
    // failure is a test failure and leaves `made()` false.
    explicit TestWindow(vellicast_ui::Hosts& hosts, vellicast_ui::i18n::Language language =
                                                        vellicast_ui::i18n::Language::English);
    // The window goes before the globals it reads.
    ~TestWindow();

    bool made() const { return facade_ != nullptr; }
    vellicast_ui::AppWindowFacade& facade() { return *facade_; }
    QQuickWindow* window() { return facade_->window(); }
    vellicast_ui::Updates& updates() { return updates_; }
    vellicast_ui::EditMenu& edit_menu() { return edit_menu_; }
    vellicast_ui::MenuText& menu_text() { return menu_text_; }
    vellicast_ui::Theme& theme() { return theme_; }
    vellicast_ui::PromptAnswers& prompt_answers() { return prompt_answers_; }
    RecordedWindowCommands& window_commands() { return window_commands_; }
    vellicast_ui::AreaReports& area_reports() { return area_reports_; }
    RecordedHostActions& host_actions() { return host_actions_; }
    // By objectName through the object tree and the visual tree.
    QQuickItem* find(const QString& name);

  private:
    vellicast_ui::i18n::Translator translator_;
    vellicast_ui::Texts texts_{translator_};
    vellicast_ui::Updates updates_{translator_};
    vellicast_ui::EditMenu edit_menu_{nullptr};
    vellicast_ui::Theme theme_{nullptr};
    vellicast_ui::MenuText menu_text_{translator_};
    // What QML asks of the App, as the program installs it.
    app::SessionControls session_controls_{nullptr};
    app::PromptAnswers prompt_answers_{nullptr};
    RecordedWindowCommands window_commands_;
    app::AreaReports area_reports_{nullptr};
    RecordedHostActions host_actions_;
    app::UpdateActions update_actions_{nullptr};
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<vellicast_ui::AppWindowFacade> facade_;
};

}  // namespace vellicast::testing
