// The session toolbar's and the transfer card's controls, carried out on
// the tab they name by the installed App's tabs; with no App installed they
// do nothing. The program installs one as the UI's SessionControls before
// the window is made.
#pragma once

#include "vellicast_ui/session_controls.hpp"

namespace vellicast::app {

class SessionControls final : public vellicast_ui::SessionControls {
  public:
    using vellicast_ui::SessionControls::SessionControls;

    void set_display(int tab, int index) override;
    void set_quality(int tab, int index) override;
    void set_keyboard(int tab, int index) override;
    void set_curtain(int tab, bool on) override;
    void set_view_only(int tab, bool on) override;
    void send_ctrl_alt_del(int tab) override;
    void cancel_transfer(int tab, int transfer) override;
};

}  // namespace vellicast::app
