/*
 * Forwards each toolbar or transfer card action to the App's tabs through with_app, passing the
 * tab number and value on unchanged. No state is kept here and no result comes back, so range
 * checks and the handling of a tab that has gone belong to the tabs' own methods.
 */
#include "app/session_controls.hpp"

#include "app/app.hpp"
#include "app/ui_thread.hpp"

namespace vellicast::app {

void SessionControls::set_display(int tab, int index) {
    with_app([&](App& app) { app.tabs().set_display(tab, index); });
}

void SessionControls::set_quality(int tab, int index) {
    with_app([&](App& app) { app.tabs().set_quality(tab, index); });
}

void SessionControls::set_keyboard(int tab, int index) {
    with_app([&](App& app) { app.tabs().set_keyboard(tab, index); });
}

void SessionControls::set_curtain(int tab, bool on) {
    with_app([&](App& app) { app.tabs().set_curtain(tab, on); });
}

void SessionControls::set_view_only(int tab, bool on) {
    with_app([&](App& app) { app.tabs().set_view_only(tab, on); });
}

void SessionControls::send_ctrl_alt_del(int tab) {
    with_app([&](App& app) { app.tabs().send_ctrl_alt_del(tab); });
}

void SessionControls::cancel_transfer(int tab, int transfer) {
    with_app([&](App& app) { app.tabs().cancel_transfer(tab, transfer); });
}

}  // namespace vellicast::app
