/*
 * Supplies do-nothing bodies for the controls of a running session, from display and quality to
 * file transfers; a call that ends here changes nothing.
 */
#include "vellicast_ui/session_controls.hpp"

namespace vellicast_ui {

SessionControls::SessionControls(QObject* parent) : QObject(parent) {}

void SessionControls::set_display(int, int) {}
void SessionControls::set_quality(int, int) {}
void SessionControls::set_keyboard(int, int) {}
void SessionControls::set_curtain(int, bool) {}
void SessionControls::set_view_only(int, bool) {}
void SessionControls::send_ctrl_alt_del(int) {}
void SessionControls::cancel_transfer(int, int) {}

}  // namespace vellicast_ui
