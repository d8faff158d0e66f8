#include <unistd.h>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QThread>
#include <atomic>

#include "keyboard/linux_app.hpp"
#include "logging/log.hpp"

namespace keyboard::linux_app {

namespace {

constexpr const char* kTarget = "keyboard::linux_app::application";

thread_local std::shared_ptr<GrabTarget> t_grab_target;

// Sees every event sent on the UI thread before its receiver does; acts only
// on the key events the window system hands to a window (items inside the
// window get them from there, and must not be offered them a second time).
class KeyInterceptor final : public QObject {
  public:
    explicit KeyInterceptor(QObject* parent) : QObject(parent) {}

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
        const auto kind = type == QEvent::KeyPress ? KeyEventKind::KeyDown : KeyEventKind::KeyUp;
        return target->take_key(kind, *static_cast<QKeyEvent*>(event));
    }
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

void set_grab_target(std::shared_ptr<GrabTarget> target) {
    // The old target is released after the cell holds the new one.
    std::shared_ptr<GrabTarget> old = std::exchange(t_grab_target, std::move(target));
}

}  // namespace keyboard::linux_app
