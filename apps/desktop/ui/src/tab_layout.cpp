#include "vellicast_ui/tab_layout.hpp"

#include <algorithm>
#include <cmath>

namespace vellicast_ui {

namespace {

// Below this a remaining surplus or deficit is rounding noise.
constexpr double kEpsilon = 1e-9;

}  // namespace

std::vector<double> distribute_row(const std::vector<BoxCell>& cells, double available) {
    std::vector<double> widths;
    widths.reserve(cells.size());
    double sum = 0;
    for (const BoxCell& c : cells) {
        widths.push_back(c.preferred);
        sum += c.preferred;
    }
    const bool grow = sum < available;
    double remaining = std::abs(available - sum);
    while (remaining > kEpsilon) {
        // Cells that can still move this way, and the smallest room among them.
        int movable = 0;
        double room = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const double left = grow ? cells[i].maximum - widths[i] : widths[i] - cells[i].minimum;
            if (left > kEpsilon) {
                ++movable;
                room = std::min(room, left);
            }
        }
        if (movable == 0) {
            break;
        }
        const double step = std::min(remaining / movable, room);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const double left = grow ? cells[i].maximum - widths[i] : widths[i] - cells[i].minimum;
            if (left > kEpsilon) {
                widths[i] += grow ? step : -step;
            }
        }
        remaining -= step * movable;
    }
    return widths;
}

TabStripLayout layout_tab_strip(const TabStripInput& input) {
    const int tabs = std::max(0, input.tab_count);
    const int captions = std::clamp(input.caption_buttons, 0, 3);
    const double full_screen = input.full_screen_button ? kCaptionButtonWidth : 0.0;
    const double group = captions * kCaptionButtonWidth;
    const double inset = std::max(0.0, input.leading_inset);

    TabStripLayout out;
    const double menu = input.menu_button ? kToggleWidth : 0.0;
    out.toggle_x = inset;
    out.menu_x = inset + kToggleWidth;
    out.tabs_x = inset + kToggleWidth + menu;
    out.caption_width = group;
    // The caption cells keep the trailing end of the strip whatever the tabs
    // need, and never slide left over the toggle.
    out.caption_x = std::max(out.tabs_x + full_screen, input.width - group);
    out.full_screen_x = out.caption_x - full_screen;
    out.tabs_clip_right = out.full_screen_x;

    // Tabs and the drag area share what is left between toggle and captions.
    std::vector<BoxCell> cells(static_cast<std::size_t>(tabs),
                               BoxCell{kTabMinWidth, kTabPreferredWidth, kTabMaxWidth});
    cells.push_back(BoxCell{0, 0, std::numeric_limits<double>::infinity()});
    const std::vector<double> widths = distribute_row(cells, out.tabs_clip_right - out.tabs_x);

    out.tab_width = tabs > 0 ? widths.front() : 0.0;
    out.row_end = out.tabs_x + tabs * out.tab_width + widths.back();
    // Tabs that would reach the caption cells are hidden whole, never cut,
    // and what is left before the caption cells drags the window.
    const double room = std::max(0.0, out.tabs_clip_right - out.tabs_x);
    out.visible_tabs = tabs;
    if (tabs * out.tab_width > room + kEpsilon) {
        out.visible_tabs = static_cast<int>(std::floor((room + kEpsilon) / out.tab_width));
    }
    out.drag_x = out.tabs_x + out.visible_tabs * out.tab_width;
    out.drag_width = std::max(0.0, out.tabs_clip_right - out.drag_x);
    out.least_width = inset + kToggleWidth + menu + full_screen + group + kTabMinWidth;
    return out;
}

TabStripMetrics::TabStripMetrics(QObject* parent) : QObject(parent) {
    relayout();
}

void TabStripMetrics::set_width(double v) {
    if (in_.width != v) {
        in_.width = v;
        relayout();
    }
}

void TabStripMetrics::set_leading_inset(double v) {
    if (in_.leading_inset != v) {
        in_.leading_inset = v;
        relayout();
    }
}

void TabStripMetrics::set_tab_count(int v) {
    if (in_.tab_count != v) {
        in_.tab_count = v;
        relayout();
    }
}

void TabStripMetrics::set_full_screen_button(bool v) {
    if (in_.full_screen_button != v) {
        in_.full_screen_button = v;
        relayout();
    }
}

void TabStripMetrics::set_caption_buttons(int v) {
    if (in_.caption_buttons != v) {
        in_.caption_buttons = v;
        relayout();
    }
}

void TabStripMetrics::set_menu_button(bool v) {
    if (in_.menu_button != v) {
        in_.menu_button = v;
        relayout();
    }
}

void TabStripMetrics::relayout() {
    emit inputChanged();
    out_ = layout_tab_strip(in_);
    emit layoutChanged();
}

}  // namespace vellicast_ui
