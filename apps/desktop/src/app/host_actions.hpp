// What the host panels ask, carried out by the installed App's sidebar
// (sidebar_panel.hpp), host editor (host_editor.hpp) or settings panel
// (settings_panel.hpp): each action is one method of one of them, with the
// arguments copied out of the UI's types. With no App installed they do
// nothing. The program installs one as the UI's HostActions before the
// window is made.
#pragma once

#include "vellicast_ui/host_actions.hpp"

namespace vellicast::app {

class HostActions : public vellicast_ui::HostActions {
  public:
    using vellicast_ui::HostActions::HostActions;

    void select(const QString& key) override;
    void activate(const QString& key) override;
    void submit(const QString& text) override;
    void edited(const QString& text) override;
    void move(int delta) override;
    void set_filter(int index) override;
    void header_action(const QString& key) override;
    void new_host() override;
    void edit(const QString& key) override;
    void save_editor() override;
    void cancel_editor() override;
    void protocol_chosen(int index) override;
    void choice(const QString& key, int index) override;
    void toggle(const QString& key, bool on) override;
    void forget_certificate() override;
    void remove_password() override;
    void forget() override;
    void cancel_forget() override;
    void confirm_forget() override;
    void open_settings() override;
    void close_settings() override;
    void set_discovery(bool on) override;
    void set_check_rdp_port(bool on) override;
    void set_verbose_logging(bool on) override;
    void set_force_h264(bool on) override;
    // Needs nothing of the panels: done with or without an App.
    void reveal_logs() override;
};

}  // namespace vellicast::app
