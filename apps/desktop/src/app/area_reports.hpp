// The session column's layout reports, carried to the installed App's
// window area; with no App installed they do nothing. The program installs
// one as the UI's AreaReports before the window is made.
#pragma once

#include "vellicast_ui/area_reports.hpp"

namespace vellicast::app {

class AreaReports final : public vellicast_ui::AreaReports {
  public:
    using vellicast_ui::AreaReports::AreaReports;

    void area_resized() override;
    void toolbar_changed(qreal x, qreal y, qreal width, qreal height) override;
    void transfers_rect(qreal x, qreal y, qreal width, qreal height) override;
    void transfers_closed() override;
    void strip_changed() override;
    void popup_changed() override;
};

}  // namespace vellicast::app
