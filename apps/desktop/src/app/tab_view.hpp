// A tab's view: what its row and card show, derived from the tab and its
// latest snapshot only.
#pragma once

#include "app/tab.hpp"
#include "session/view.hpp"

namespace vellicast::app {

session::TabView view_of(const Tab& tab);

}  // namespace vellicast::app
