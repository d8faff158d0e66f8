// What the settings panel and the update card ask of the self-update,
// carried out by the installed App's update side (updates.hpp) once it has
// started; before that, or with no App installed, they do nothing. The
// program installs one as the UI's UpdateActions before the window is made.
#pragma once

#include "vellicast_ui/update_actions.hpp"

namespace vellicast::app {

class UpdateActions final : public vellicast_ui::UpdateActions {
  public:
    using vellicast_ui::UpdateActions::UpdateActions;

    void check() override;
    void install() override;
    void close() override;
};

}  // namespace vellicast::app
