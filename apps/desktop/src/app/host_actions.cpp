#include "app/host_actions.hpp"

#include <string>

#include "app/app.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"

namespace vellicast::app {

namespace {

// Runs the operation with the App's sidebar panel, if an App is installed.
template <class F>
void with_panel(F&& operation) {
    with_app([&](App& app) { operation(app.sidebar()); });
}

std::string text(const QString& value) {
    return value.toStdString();
}

}  // namespace

void HostActions::select(const QString& key) {
    with_panel([k = text(key)](SidebarPanel& p) { p.select_row(k); });
}

void HostActions::activate(const QString& key) {
    with_panel([k = text(key)](SidebarPanel& p) { p.activate_host(k); });
}

void HostActions::submit(const QString& value) {
    with_panel([t = text(value)](SidebarPanel& p) { p.submit_query(t); });
}

void HostActions::edited(const QString& value) {
    with_panel([t = text(value)](SidebarPanel& p) { p.edit_query(t); });
}

void HostActions::move(int delta) {
    with_panel([delta](SidebarPanel& p) { p.move_selection(delta); });
}

void HostActions::set_filter(int index) {
    with_panel([index](SidebarPanel& p) { p.choose_filter(index); });
}

void HostActions::header_action(const QString& key) {
    with_panel([k = text(key)](SidebarPanel& p) { p.header_action(k); });
}

void HostActions::new_host() {
    with_panel([](SidebarPanel& p) { p.new_host(); });
}

void HostActions::edit(const QString& key) {
    with_panel([k = text(key)](SidebarPanel& p) { p.edit_host(k); });
}

void HostActions::save_editor() {
    with_panel([](SidebarPanel& p) { p.save_editor(); });
}

void HostActions::cancel_editor() {
    with_panel([](SidebarPanel& p) { p.cancel_editor(); });
}

void HostActions::protocol_chosen(int index) {
    with_panel([index](SidebarPanel& p) { p.protocol_chosen(index); });
}

void HostActions::choice(const QString& key, int index) {
    with_panel([k = text(key), index](SidebarPanel& p) { p.editor_choice(k, index); });
}

void HostActions::toggle(const QString& key, bool on) {
    with_panel([k = text(key), on](SidebarPanel& p) { p.editor_toggle(k, on); });
}

void HostActions::forget_certificate() {
    with_panel([](SidebarPanel& p) { p.forget_certificate(); });
}

void HostActions::remove_password() {
    with_panel([](SidebarPanel& p) { p.remove_password(); });
}

void HostActions::forget() {
    with_panel([](SidebarPanel& p) { p.confirm_forget(true); });
}

void HostActions::cancel_forget() {
    with_panel([](SidebarPanel& p) { p.confirm_forget(false); });
}

void HostActions::confirm_forget() {
    with_panel([](SidebarPanel& p) { p.forget_host(); });
}

void HostActions::open_settings() {
    with_panel([](SidebarPanel& p) { p.open_settings(); });
}

void HostActions::close_settings() {
    with_panel([](SidebarPanel& p) { p.close_settings(); });
}

void HostActions::set_discovery(bool on) {
    with_panel([on](SidebarPanel& p) { p.change_settings(SettingsSwitch::Discovery, on); });
}

void HostActions::set_check_rdp_port(bool on) {
    with_panel([on](SidebarPanel& p) { p.change_settings(SettingsSwitch::CheckRdpPort, on); });
}

void HostActions::set_verbose_logging(bool on) {
    with_panel([on](SidebarPanel& p) { p.change_settings(SettingsSwitch::VerboseLogging, on); });
}

void HostActions::set_force_h264(bool on) {
    with_panel([on](SidebarPanel& p) { p.change_settings(SettingsSwitch::ForceH264, on); });
}

void HostActions::reveal_logs() {
    SidebarPanel::reveal_log_directory();
}

}  // namespace vellicast::app
