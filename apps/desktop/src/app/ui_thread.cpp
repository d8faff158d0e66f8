#include "app/ui_thread.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <mutex>

#include "app/app.hpp"

namespace vellicast::app {

namespace {

thread_local std::shared_ptr<App> t_slot;

const QEvent::Type kJobEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class JobEvent final : public QEvent {
  public:
    explicit JobEvent(UiJob job) : QEvent(kJobEvent), job_(std::move(job)) {}
    void run() { job_(); }

  private:
    UiJob job_;
};

// Receives the posted jobs on the UI thread. Deleting it discards the events
// still queued for it, and with them their jobs.
class Receiver final : public QObject {
  public:
    bool event(QEvent* e) override {
        if (e->type() == kJobEvent) {
            static_cast<JobEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

std::mutex g_mutex;
Receiver* g_receiver = nullptr;  // guarded by g_mutex

}  // namespace

void install(std::shared_ptr<App> app) {
    std::shared_ptr<App> previous = std::exchange(t_slot, std::move(app));
    previous.reset();  // after the slot holds the new one
}

std::shared_ptr<App> uninstall() {
    return std::exchange(t_slot, nullptr);
}

std::shared_ptr<App> installed() {
    return t_slot;
}

namespace event_loop {

void open() {
    std::lock_guard lock(g_mutex);
    if (g_receiver == nullptr) g_receiver = new Receiver;
}

void close() {
    Receiver* receiver = nullptr;
    {
        std::lock_guard lock(g_mutex);
        receiver = std::exchange(g_receiver, nullptr);
    }
    // Outside the lock: dropping a queued job may run code that posts.
    delete receiver;
}

bool is_open() {
    std::lock_guard lock(g_mutex);
    return g_receiver != nullptr;
}

}  // namespace event_loop

bool post_job(UiJob job) {
    {
        std::lock_guard lock(g_mutex);
        if (g_receiver != nullptr && QCoreApplication::instance() != nullptr) {
            QCoreApplication::postEvent(g_receiver, new JobEvent(std::move(job)));
            return true;
        }
    }
    return false;  // `job` is dropped here, outside the lock
}

}  // namespace vellicast::app
