#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <QWindow>
#include <atomic>

#include "keyboard/linux_app.hpp"
#include "logging/log.hpp"

namespace keyboard::linux_app {

namespace {

constexpr const char* kTarget = "keyboard::linux_app::hotkeys";

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_refusal_logged{false};

// The window holding our keyboard grab (UI thread only).
QPointer<QWindow>& grabbed_window() {
    static QPointer<QWindow> window;
    return window;
}

void apply(bool disabled) {
    QPointer<QWindow>& grabbed = grabbed_window();
    if (!disabled) {
        if (grabbed) grabbed->setKeyboardGrabEnabled(false);
        grabbed = nullptr;
        logging::debug(kTarget, "global hotkeys", logging::field("disabled", disabled));
        return;
    }
    // Only a window that has the keyboard may take it over: grabbing for an
    // inactive window would steal the keys of the program the user types in.
    QWindow* window = QGuiApplication::focusWindow();
    if (window == nullptr) {
        logging::debug(kTarget, "global hotkey lock skipped: no focused window");
        return;
    }
    if (!window->setKeyboardGrabEnabled(true)) {
        if (!g_refusal_logged.exchange(true))
            logging::warn(kTarget, "global hotkey lock unavailable: the keyboard grab was refused");
        return;
    }
    grabbed = window;
    logging::debug(kTarget, "global hotkeys", logging::field("disabled", disabled));
}

}  // namespace

void set_global_hotkeys_disabled(bool disabled) {
    if (g_disabled.exchange(disabled) == disabled) return;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) return;  // no windows: only the flag changes
    if (QThread::currentThread() == app->thread()) {
        apply(disabled);
    } else {
        // Windows belong to the UI thread; the newest wish wins there.
        QMetaObject::invokeMethod(
            app, [] { apply(g_disabled.load()); }, Qt::QueuedConnection);
    }
}

bool global_hotkeys_disabled() {
    return g_disabled.load();
}

}  // namespace keyboard::linux_app
