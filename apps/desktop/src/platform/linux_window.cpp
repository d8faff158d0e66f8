/*
 * Reads full screen from either the window's state flags or its visibility; the inset is 0 in both
 * cases.
 */
#include "platform/linux_window.hpp"

#include <QWindow>

namespace vellicast::platform::linux_window {

Chrome chrome(const QWindow* window) {
    if (window == nullptr) return {};
    const bool full = (window->windowStates() & Qt::WindowFullScreen) != 0 ||
                      window->visibility() == QWindow::FullScreen;
    return Chrome{full, 0.0f};
}

}  // namespace vellicast::platform::linux_window
