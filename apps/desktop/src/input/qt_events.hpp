// Qt's window events as the router's window events, and the filter on the
// main window that hands them to the router before the UI sees them.
// UI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A file drag from outside the program over the window: the local paths
// (as UTF-8 text) with Enter and Drop, the position in window physical
// pixels with all but Leave.
struct FileDrag {
    ExternalDrag kind = ExternalDrag::Enter;
    std::optional<std::pair<double, double>> at;
    std::vector<std::string> paths;
};

// The local files a drag carries (its text/uri-list), as UTF-8 text; other
// URLs are left out.
std::vector<std::string> local_paths(const QList<QUrl>& urls);

// Installed on the main window: every event the router consumes is
// withheld from the window and its items. The window is also the drop
// target of file drags: those that carry local files are taken (as a copy)
// and handed to `drags`; others are refused.
class WindowInput final : public QObject {
  public:
    using Route = std::function<bool(const WindowEvent&)>;
    using DragRoute = std::function<void(const FileDrag&)>;
    WindowInput(QWindow* window, Route route, DragRoute drags = {});
    ~WindowInput() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWindow> window_;
    bool file_drag(QEvent& event);

    Route route_;
    DragRoute drags_;
    EventReader reader_;
    // A file drag was taken at its entry and has not left or dropped yet.
    bool dragging_ = false;
};

}  // namespace vellicast::input
