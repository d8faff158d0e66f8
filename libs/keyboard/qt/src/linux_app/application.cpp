#include <unistd.h>
#include <xcb/xcb.h>
#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QThread>
#include <atomic>

#include "keyboard/linux_app.hpp"
#include "keyboard/linux_x11.hpp"
#include "logging/log.hpp"

namespace keyboard::linux_app {

namespace {

constexpr const char* kTarget = "keyboard::linux_app::application";

thread_local std::shared_ptr<GrabTarget> t_grab_target;

// The X server's keyboard of the application object (UI thread only).
struct X11State {
    QPointer<QCoreApplication> application;
    std::unique_ptr<linux_keys::X11Keyboard> keyboard;
    bool tried = false;
};
X11State& x11_state() {
    static X11State state;
    return state;
}

// The last X key event the grab target refused: Qt turns it into a key
// event of its own, which must not be offered a second time.
struct Refused {
    QEvent::Type type = QEvent::None;
    quint32 keycode = 0;
    quint64 time = 0;
};
Refused t_refused;

// Offers a key event of the X server to the grab target, as a key event
// that carries its keycode and state; true when the target took it.
bool offer_x11_key(GrabTarget& target, std::uint8_t type, const xcb_key_press_event_t& key) {
    const bool press = type == XCB_KEY_PRESS;
    const QEvent::Type qt_type = press ? QEvent::KeyPress : QEvent::KeyRelease;
    QKeyEvent event(qt_type, Qt::Key_unknown, Qt::NoModifier, key.detail, 0, key.state);
    event.setTimestamp(key.time);
    const bool taken = target.take_key(press ? KeyEventKind::KeyDown : KeyEventKind::KeyUp, event);
    t_refused = taken ? Refused{} : Refused{qt_type, key.detail, key.time};
    return taken;
}

bool refused_before(const QKeyEvent& event) {
    const Refused& r = t_refused;
    return r.type == event.type() && r.keycode == event.nativeScanCode() &&
           r.time == event.timestamp();
}

// Sees the X server's events before Qt does: key events go to the grab
// target while there is one (no input method, shortcut or focused item
// sees them then), and keymap changes reach the keyboard's keymap.
class NativeKeys final : public QAbstractNativeEventFilter {
  public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || message == nullptr) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7F;
        if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) {
            const std::shared_ptr<GrabTarget> target = t_grab_target;
            if (!target) return false;
            return offer_x11_key(*target, kind,
                                 *reinterpret_cast<const xcb_key_press_event_t*>(event));
        }
        X11State& x11 = x11_state();
        if (x11.keyboard) x11.keyboard->handle_event(event);
        return false;
    }
};

// Sees every event sent on the UI thread before its receiver does; acts only
// on the key events the window system hands to a window (items inside the
// window get them from there, and must not be offered them a second time).
class KeyInterceptor final : public QObject {
  public:
    explicit KeyInterceptor(QCoreApplication* parent) : QObject(parent) {}

    // The native filter needs the application's event dispatcher, which a
    // GUI application makes only after its constructor ran the routine
    // that created this interceptor: installed on first need.
    void install_native() {
        if (native_installed_) return;
        if (QAbstractEventDispatcher::instance(thread()) == nullptr) return;
        QCoreApplication::instance()->installNativeEventFilter(&native_);
        native_installed_ = true;
    }

  protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease &&
            type != QEvent::ShortcutOverride)
            return false;
        if (receiver == nullptr || !receiver->isWindowType()) return false;
        // Our own strong reference: the target may replace itself meanwhile.
        const std::shared_ptr<GrabTarget> target = t_grab_target;
        if (!target) return false;
        if (type == QEvent::ShortcutOverride) {
            // Claim the key for the window so that no shortcut takes it; the
            // press that follows goes to the target.
            event->accept();
            return true;
        }
        const auto& key = *static_cast<QKeyEvent*>(event);
        if (refused_before(key)) return false;
        const auto kind = type == QEvent::KeyPress ? KeyEventKind::KeyDown : KeyEventKind::KeyUp;
        return target->take_key(kind, key);
    }

  private:
    NativeKeys native_;
    bool native_installed_ = false;
};

// The interception of the current application object (UI thread only).
QPointer<KeyInterceptor>& interceptor() {
    static QPointer<KeyInterceptor> current;
    return current;
}

std::atomic<bool> g_pre_routine_added{false};

void attach_interceptor() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QPointer<KeyInterceptor>& current = interceptor();
    if (current && current->parent() == app) return;
    current = new KeyInterceptor(app);
    app->installEventFilter(current);
    // Queued: runs once the event loop, and with it the dispatcher, is up.
    QMetaObject::invokeMethod(
        current, [target = current.data()] { target->install_native(); }, Qt::QueuedConnection);
}

void install_native_filter() {
    if (QPointer<KeyInterceptor>& current = interceptor();
        current && current->parent() == QCoreApplication::instance())
        current->install_native();
}

bool on_main_thread() {
    if (QCoreApplication* app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    // Before the application object exists: the process's first thread.
    return gettid() == getpid();
}

}  // namespace

std::string KeyboardError::to_string() const {
    switch (kind) {
        case KeyboardErrorKind::NotMainThread:
            return "the application object must be installed on the AppKit main thread";
        case KeyboardErrorKind::ApplicationExists:
            return "the application object already exists as " + class_name +
                   "; install the viewer application first";
    }
    return {};
}

runtime::Result<void, KeyboardError> install_application() {
    if (!on_main_thread()) return runtime::Err{KeyboardError{KeyboardErrorKind::NotMainThread, {}}};
    if (QCoreApplication* app = QCoreApplication::instance()) {
        const QPointer<KeyInterceptor>& current = interceptor();
        if (!current || current->parent() != app) {
            return runtime::Err{KeyboardError{KeyboardErrorKind::ApplicationExists,
                                              app->metaObject()->className()}};
        }
    } else if (!g_pre_routine_added.exchange(true)) {
        // Runs inside every QCoreApplication constructor from now on.
        qAddPreRoutine(attach_interceptor);
    }
    logging::debug(kTarget, "application class installed");
    return {};
}

std::shared_ptr<const linux_keys::Keymap> x11_keymap() {
    X11State& x11 = x11_state();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    install_native_filter();
    if (x11.application != app) {
        // Another application object than the one the keyboard was read for.
        x11 = X11State{};
        x11.application = app;
    }
    if (!x11.tried) {
        x11.tried = true;
        if (auto* gui = qobject_cast<QGuiApplication*>(app)) {
            if (auto* native = gui->nativeInterface<QNativeInterface::QX11Application>())
                x11.keyboard = linux_keys::X11Keyboard::open(native->connection());
        }
        logging::debug(kTarget, "X keyboard", logging::field("read", x11.keyboard != nullptr));
    }
    return x11.keyboard ? x11.keyboard->keymap() : nullptr;
}

void set_grab_target(std::shared_ptr<GrabTarget> target) {
    if (target) install_native_filter();
    // The old target is released after the cell holds the new one.
    std::shared_ptr<GrabTarget> old = std::exchange(t_grab_target, std::move(target));
}

}  // namespace keyboard::linux_app
