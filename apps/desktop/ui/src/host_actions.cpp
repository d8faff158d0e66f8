/*
 * Supplies do-nothing bodies for the commands of the host list, its editor, the forget question
 * and the settings, together with a lookup for the installed object. A call that lands on one of
 * these bodies has no effect and reports nothing back.
 */
#include "vellicast_ui/host_actions.hpp"

namespace vellicast_ui {

HostActions::HostActions(QObject* parent) : QObject(parent) {}

HostActions* HostActions::installed() {
    // Reads the shared slot as it stands and puts no substitute in place of a null pointer, so
    // callers must check the result.
    return detail::AppOwned<HostActions>::slot().data();
}

void HostActions::select(const QString&) {}
void HostActions::activate(const QString&) {}
void HostActions::submit(const QString&) {}
void HostActions::edited(const QString&) {}
void HostActions::move(int) {}
void HostActions::set_filter(int) {}
void HostActions::header_action(const QString&) {}
void HostActions::new_host() {}
void HostActions::edit(const QString&) {}
void HostActions::save_editor() {}
void HostActions::cancel_editor() {}
void HostActions::protocol_chosen(int) {}
void HostActions::choice(const QString&, int) {}
void HostActions::toggle(const QString&, bool) {}
void HostActions::forget_certificate() {}
void HostActions::remove_password() {}
void HostActions::forget() {}
void HostActions::cancel_forget() {}
void HostActions::confirm_forget() {}
void HostActions::open_settings() {}
void HostActions::close_settings() {}
void HostActions::set_discovery(bool) {}
void HostActions::set_check_rdp_port(bool) {}
void HostActions::set_verbose_logging(bool) {}
void HostActions::set_force_h264(bool) {}
void HostActions::reveal_logs() {}

}  // namespace vellicast_ui
