#include "vellicast_ui/caret_blink.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace vellicast_ui {

CaretBlink::CaretBlink(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), flash_time_(QGuiApplication::styleHints()->cursorFlashTime()) {
    rest_.setSingleShot(true);
    rest_.setInterval(static_cast<int>(timeout.count()));
    connect(&rest_, &QTimer::timeout, this, &CaretBlink::stop_blinking);
    rest_.start();
    qApp->installEventFilter(this);
}

CaretBlink::~CaretBlink() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
    blink_again();
}

bool CaretBlink::blinking() const {
    return QGuiApplication::styleHints()->cursorFlashTime() == flash_time_;
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event) {
    bool input = false;
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            // Such an event reaches its window first, then the items the
            // window hands it to: it counts once.
            input = watched->isWindowType();
            break;
        case QEvent::InputMethod:
            // Sent straight to the item that has the focus.
            input = true;
            break;
        default:
            break;
    }
    if (input) {
        blink_again();
        rest_.start();
    }
    return false;
}

void CaretBlink::stop_blinking() {
    // A flash time of 0 shows the caret without blinking.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}

void CaretBlink::blink_again() {
    QStyleHints* hints = QGuiApplication::styleHints();
    if (hints->cursorFlashTime() != flash_time_) hints->setCursorFlashTime(flash_time_);
}

}  // namespace vellicast_ui
