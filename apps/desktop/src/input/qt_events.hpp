// Qt's window events as the router's window events, and the filter on the
// main window that hands them to the router before the UI sees them.
// UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <optional>

#include "input/router.hpp"

class QEvent;

namespace vellicast::input {

// Reads Qt's events one after another; a touchpad gesture's end arrives
// without its kind, so the kind of the gesture under way is kept here.
class EventReader {
  public:
    // The router's event for a Qt event sent to a window of this scale
    // (device pixels per logical pixel); none for events it does not read.
    std::optional<WindowEvent> read(const QEvent& event, double scale);

  private:
    enum class Gesture : std::uint8_t { None, Zoom, Rotate };
    Gesture gesture_ = Gesture::None;
    bool gesture_began_ = false;
};

// Installed on the main window: every event the router consumes is
// withheld from the window and its items.
class WindowInput final : public QObject {
  public:
    using Route = std::function<bool(const WindowEvent&)>;
    WindowInput(QWindow* window, Route route);
    ~WindowInput() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWindow> window_;
    Route route_;
    EventReader reader_;
};

}  // namespace vellicast::input
