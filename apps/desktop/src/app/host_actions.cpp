/*
 * Turns each request of the host panels into one call on the sidebar, the host editor or the
 * settings panel. Every method but reveal_logs() goes through a with_ helper, which takes the App
 * from with_app() and picks the panel from it, so no method keeps a pointer to a panel. Texts are
 * converted while the closure is built, before the App is looked up. Nothing is checked here and
 * no state is held: whether a request makes sense now, such as a save without an open editor, is
 * decided by the method it reaches.
 */
#include "app/host_actions.hpp"

#include <string>

#include "app/app.hpp"
#include "app/host_editor.hpp"
#include "app/settings_panel.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"

namespace vellicast::app {

namespace {

// Runs the operation with the App's sidebar, if an App is installed.
template <class F>
void with_sidebar(F&& operation) {
    // The operation is captured by reference, which relies on with_app() running the closure
    // before it returns.
    with_app([&](App& app) { operation(app.sidebar()); });
}

// The same with its host editor.
template <class F>
void with_editor(F&& operation) {
    with_app([&](App& app) { operation(app.editor()); });
}

// The same with its settings panel.
template <class F>
void with_settings(F&& operation) {
    with_app([&](App& app) { operation(app.settings_panel()); });
}

// Makes an owned UTF-8 copy, so no closure refers to the caller's QString.
std::string text(const QString& value) {
    return value.toStdString();
}

}  // namespace

void HostActions::select(const QString& key) {
    with_sidebar([k = text(key)](SidebarPanel& p) { p.select_row(k); });
}

void HostActions::activate(const QString& key) {
    with_sidebar([k = text(key)](SidebarPanel& p) { p.activate_host(k); });
}

void HostActions::submit(const QString& value) {
    with_sidebar([t = text(value)](SidebarPanel& p) { p.submit_query(t); });
}

void HostActions::edited(const QString& value) {
    with_sidebar([t = text(value)](SidebarPanel& p) { p.edit_query(t); });
}

void HostActions::move(int delta) {
    with_sidebar([delta](SidebarPanel& p) { p.move_selection(delta); });
}

void HostActions::set_filter(int index) {
    with_sidebar([index](SidebarPanel& p) { p.choose_filter(index); });
}

void HostActions::header_action(const QString& key) {
    with_sidebar([k = text(key)](SidebarPanel& p) { p.header_action(k); });
}

void HostActions::new_host() {
    with_editor([](HostEditor& e) { e.new_host(); });
}

void HostActions::edit(const QString& key) {
    with_editor([k = text(key)](HostEditor& e) { e.edit_host(k); });
}

void HostActions::save_editor() {
    with_editor([](HostEditor& e) { e.save(); });
}

void HostActions::cancel_editor() {
    with_editor([](HostEditor& e) { e.cancel(); });
}

// Only the port field follows the choice here; HostEditor::save() reads the protocol itself from
// the Hosts global.
void HostActions::protocol_chosen(int index) {
    with_editor([index](HostEditor& e) { e.protocol_chosen(index); });
}

void HostActions::choice(const QString& key, int index) {
    with_editor([k = text(key), index](HostEditor& e) { e.choice(k, index); });
}

void HostActions::toggle(const QString& key, bool on) {
    with_editor([k = text(key), on](HostEditor& e) { e.toggle(k, on); });
}

void HostActions::forget_certificate() {
    with_editor([](HostEditor& e) { e.forget_certificate(); });
}

void HostActions::remove_password() {
    with_editor([](HostEditor& e) { e.remove_password(); });
}

// First of two steps: this only raises the question, and nothing is deleted before
// confirm_forget().
void HostActions::forget() {
    with_editor([](HostEditor& e) { e.confirm_forget(true); });
}

void HostActions::cancel_forget() {
    with_editor([](HostEditor& e) { e.confirm_forget(false); });
}

// Second step. HostEditor::confirm_forget() merely shows or hides the question, so the deletion
// has to go to forget_host().
void HostActions::confirm_forget() {
    with_editor([](HostEditor& e) { e.forget_host(); });
}

void HostActions::open_settings() {
    with_settings([](SettingsPanel& s) { s.open(); });
}

void HostActions::close_settings() {
    with_settings([](SettingsPanel& s) { s.close(); });
}

// This and the next three switches share SettingsPanel::change() and differ only in the
// SettingsSwitch they pass.
void HostActions::set_discovery(bool on) {
    with_settings([on](SettingsPanel& s) { s.change(SettingsSwitch::Discovery, on); });
}

void HostActions::set_check_rdp_port(bool on) {
    with_settings([on](SettingsPanel& s) { s.change(SettingsSwitch::CheckRdpPort, on); });
}

void HostActions::set_verbose_logging(bool on) {
    with_settings([on](SettingsPanel& s) { s.change(SettingsSwitch::VerboseLogging, on); });
}

void HostActions::set_force_h264(bool on) {
    with_settings([on](SettingsPanel& s) { s.change(SettingsSwitch::ForceH264, on); });
}

void HostActions::reveal_logs() {
    SettingsPanel::reveal_log_directory();
}

}  // namespace vellicast::app
