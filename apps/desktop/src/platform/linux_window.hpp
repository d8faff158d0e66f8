// The window's chrome as the application reads it: full screen, or windowed
// with the leading inset of the title bar that system window buttons take.
// The window here is frameless and draws its own caption buttons at the
// trailing end, so a windowed window never has a leading inset.
#pragma once

class QWindow;

namespace vellicast::platform::linux_window {

struct Chrome {
    bool full_screen = false;
    // Logical pixels; 0 in full screen.
    float inset = 0;
    bool operator==(const Chrome&) const = default;
};

// The chrome of a window; windowed with inset 0 without one.
Chrome chrome(const QWindow* window);

}  // namespace vellicast::platform::linux_window
