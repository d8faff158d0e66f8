// Qt's window events as the router reads them.

#include "input/qt_events.hpp"

#include <QDropEvent>
#include <QEnterEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <bit>
#include <utility>

namespace vellicast::input {

namespace {

// X keycodes are evdev codes plus 8.
constexpr quint32 kEvdevOffset = 8;

// Named buttons get their own kind, other single buttons become Other with their bit index, and no
// button or a combination gives none.
std::optional<MouseInput> mouse_button(Qt::MouseButton button, bool pressed) {
    MouseInput m;
    m.pressed = pressed;
    switch (button) {
        case Qt::LeftButton:
            m.button = ButtonKind::Left;
            return m;
        case Qt::RightButton:
            m.button = ButtonKind::Right;
            return m;
        case Qt::MiddleButton:
            m.button = ButtonKind::Middle;
            return m;
        case Qt::BackButton:
            m.button = ButtonKind::Back;
            return m;
        case Qt::ForwardButton:
            m.button = ButtonKind::Forward;
            return m;
        default:
            break;
    }
    // Qt numbers its buttons as bits: ExtraButton3 (the sixth) is 1 << 5.
    const auto bits = static_cast<unsigned>(button);
    // Clearing the lowest set bit leaves zero only when one bit was set, so this refuses combined
    // values, which have no single index.
    if (bits == 0 || (bits & (bits - 1)) != 0) return std::nullopt;
    m.button = ButtonKind::Other;
    // The index of the set bit is the button's number: 1 << 5 gives 5, which the router's
    // button_bit turns into the same bit again.
    m.other = static_cast<std::uint16_t>(std::countr_zero(bits));
    return m;
}

// Updates, momentum and wheels without phases all count as Moved, so this reader gives the router
// no Cancelled scroll.
TouchPhase wheel_phase(Qt::ScrollPhase phase) {
    switch (phase) {
        case Qt::ScrollBegin:
            return TouchPhase::Started;
        case Qt::ScrollEnd:
            return TouchPhase::Ended;
        default:
            return TouchPhase::Moved;
    }
}

}  // namespace

std::optional<WindowEvent> EventReader::read(const QEvent& event, double scale) {
    // Written as a negated test so that NaN is caught together with zero and negative scales; a
    // plain "scale <= 0" would let NaN through into the positions.
    if (!(scale > 0)) scale = 1.0;
    switch (event.type()) {
        case QEvent::FocusIn:
            return FocusChanged{true};
        case QEvent::FocusOut:
            return FocusChanged{false};
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto& key = static_cast<const QKeyEvent&>(event);
            // The subtraction below is unsigned, so a scan code under 8 would wrap to a huge key
            // code. A valid one such as 38 becomes evdev code 30.
            if (key.nativeScanCode() < kEvdevOffset) return std::nullopt;
            return KeyboardInput{key.nativeScanCode() - kEvdevOffset,
                                 event.type() == QEvent::KeyPress};
        }
        // Entering carries a position, so it is read as a move: the router then knows the pointer
        // is inside before the first real mouse move arrives.
        case QEvent::Enter: {
            const auto& enter = static_cast<const QEnterEvent&>(event);
            return PointerMoved{enter.position().x() * scale, enter.position().y() * scale};
        }
        case QEvent::MouseMove: {
            const auto& mouse = static_cast<const QMouseEvent&>(event);
            return PointerMoved{mouse.position().x() * scale, mouse.position().y() * scale};
        }
        case QEvent::Leave:
            return PointerLeft{};
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            const auto& mouse = static_cast<const QMouseEvent&>(event);
            auto b = mouse_button(mouse.button(), event.type() != QEvent::MouseButtonRelease);
            // A button without a single number is left to the window.
            if (!b) return std::nullopt;
            return *b;
        }
        case QEvent::Wheel: {
            const auto& wheel = static_cast<const QWheelEvent&>(event);
            Wheel w;
            w.phase = wheel_phase(wheel.phase());
            // Pixel deltas are preferred where the platform reports them; the angle is the
            // fallback for wheels that give only notches.
            if (!wheel.pixelDelta().isNull()) {
                // Qt's pixels are logical; the router's are the window's.
                w.pixels = true;
                // At a scale of 2, 15 logical pixels become 30. The router's scroll divides by its
                // own scale again before it sends them.
                w.x = wheel.pixelDelta().x() * scale;
                w.y = wheel.pixelDelta().y() * scale;
            } else {
                // One notch of a wheel is 120 eighths of a degree.
                w.x = wheel.angleDelta().x() / 120.0;
                // A delta of 120 gives 1.0, and a finer wheel's 30 gives 0.25, a fraction the
                // router takes as a sign of precise scrolling.
                w.y = wheel.angleDelta().y() / 120.0;
            }
            return w;
        }
        case QEvent::NativeGesture: {
            const auto& g = static_cast<const QNativeGestureEvent&>(event);
            switch (g.gestureType()) {
                case Qt::BeginNativeGesture:
                    // The start does not say which gesture follows, so nothing is reported yet;
                    // the first zoom or rotation after it becomes the Started event.
                    gesture_began_ = true;
                    gesture_ = Gesture::None;
                    return std::nullopt;
                case Qt::EndNativeGesture: {
                    // The kind is taken and cleared in one step, so it cannot leak into the next
                    // gesture. If no zoom or rotation came since the beginning, the end reports
                    // nothing.
                    const Gesture ended = std::exchange(gesture_, Gesture::None);
                    gesture_began_ = false;
                    if (ended == Gesture::Zoom) return Pinch{0, TouchPhase::Ended};
                    if (ended == Gesture::Rotate) return Rotation{0, TouchPhase::Ended};
                    return std::nullopt;
                }
                case Qt::ZoomNativeGesture:
                case Qt::RotateNativeGesture: {
                    const Gesture kind =
                        g.gestureType() == Qt::ZoomNativeGesture ? Gesture::Zoom : Gesture::Rotate;
                    // Begin, zoom, zoom, end thus gives Started, Moved, Ended. Zoom values that
                    // arrive without a beginning are all Moved.
                    const bool first = gesture_began_ && gesture_ != kind;
                    gesture_ = kind;
                    const TouchPhase phase = first ? TouchPhase::Started : TouchPhase::Moved;
                    if (kind == Gesture::Zoom) return Pinch{g.value(), phase};
                    return Rotation{static_cast<float>(g.value()), phase};
                }
                case Qt::SmartZoomNativeGesture:
                    return DoubleTap{};
                default:
                    return std::nullopt;  // pans and swipes are the UI's
            }
        }
        default:
            return std::nullopt;
    }
}

// Order and duplicates are kept. An empty result is how file_drag recognises, on entry, a drag
// that is not of files.
std::vector<std::string> local_paths(const QList<QUrl>& urls) {
    std::vector<std::string> out;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) out.push_back(path.toStdString());
    }
    return out;
}

WindowInput::WindowInput(QWindow* window, Route route, DragRoute drags)
    : window_(window), route_(std::move(route)), drags_(std::move(drags)) {
    // Qt does not own the route: the filter works only while this object lives, and a null window
    // leaves it without events.
    if (window != nullptr) window->installEventFilter(this);
}

WindowInput::~WindowInput() {
    // The QPointer turns null when the window is destroyed first, so the filter is removed only
    // from a window that still exists.
    if (window_) window_->removeEventFilter(this);
}

// Returns true for an event it has taken. eventFilter calls it only after matching the watched
// object with window_, so the window is there to ask for its scale.
bool WindowInput::file_drag(QEvent& event) {
    const double scale = window_->devicePixelRatio();
    auto at = [scale](const QDropEvent& e) {
        const QPointF p = e.position();
        return std::optional<std::pair<double, double>>({p.x() * scale, p.y() * scale});
    };
    switch (event.type()) {
        case QEvent::DragEnter: {
            auto& e = static_cast<QDragEnterEvent&>(event);
            const QMimeData* data = e.mimeData();
            auto paths = data != nullptr && data->hasUrls() ? local_paths(data->urls())
                                                            : std::vector<std::string>{};
            // Not files: the window's items may want it.
            if (paths.empty()) return false;
            // The action is forced to a copy before accepting, so the source is not told that its
            // files were moved.
            e.setDropAction(Qt::CopyAction);
            e.accept();
            // Only an accepted entry sets this, and the other cases test it, so the later events
            // of a refused drag pass through to the window's items too.
            dragging_ = true;
            drags_(FileDrag{ExternalDrag::Enter, at(e), std::move(paths)});
            return true;
        }
        case QEvent::DragMove: {
            auto& e = static_cast<QDragMoveEvent&>(event);
            if (!dragging_) return false;
            e.setDropAction(Qt::CopyAction);
            e.accept();
            drags_(FileDrag{ExternalDrag::Move, at(e), {}});
            return true;
        }
        case QEvent::Drop: {
            auto& e = static_cast<QDropEvent&>(event);
            if (!dragging_) return false;
            // Cleared before the callback runs, so events the callback may set off find the drag
            // already finished.
            dragging_ = false;
            const QMimeData* data = e.mimeData();
            // The paths are read again from the drop's own data, not remembered from the entry,
            // and the list may be empty here: the drop is still reported.
            auto paths = data != nullptr && data->hasUrls() ? local_paths(data->urls())
                                                            : std::vector<std::string>{};
            e.setDropAction(Qt::CopyAction);
            e.accept();
            drags_(FileDrag{ExternalDrag::Drop, at(e), std::move(paths)});
            return true;
        }
        case QEvent::DragLeave:
            if (!dragging_) return false;
            dragging_ = false;
            drags_(FileDrag{ExternalDrag::Leave, std::nullopt, {}});
            return true;
        default:
            return false;
    }
}

// Without a route nothing is filtered, file drags included. Returning true is what withholds an
// event from the window.
bool WindowInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.data() || !route_) return false;
    // Drags go first, since the reader has no case for them: one that is declined here reads as
    // none below and reaches the window.
    if (drags_ && file_drag(*event)) return true;
    // The scale is asked for on each event, because it can change when the window moves to another
    // screen.
    const auto read = reader_.read(*event, window_->devicePixelRatio());
    if (!read) return false;
    return route_(*read);
}

}  // namespace vellicast::input
