// A tab's row in the window's tab list: what the tab strip, the status line,
// the cards and the toolbar show of it, and where its picture is fitted
// into the session area. Derived from the tab and its view only.
#pragma once

#include <optional>

#include "app/tab.hpp"
#include "input/router.hpp"
#include "session/view.hpp"
#include "vellicast_ui/records.hpp"
#include "viewer_core/viewport.hpp"

namespace vellicast::app {

struct TabRow {
    vellicast_ui::TabData data;
    // The picture in the area (physical pixels of the area); none while no
    // picture is shown.
    std::optional<viewer_core::viewport::Viewport> fit;
};

// `area` in logical pixels, `scale` the window's.
TabRow tab_row(const Tab& tab, const session::TabView& view, const input::Rect& area, double scale);

}  // namespace vellicast::app
