/*
 * A background thread reads damage events from its own X connection and raises an atomic count
 * that callers poll. The constructor starts it only once the connection and the damage object
 * exist; a null display means there is no thread to stop. Xlib is used without locks, so the
 * destructor joins the thread before touching the connection.
 */
#include "x_frames.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace bench {

struct XFrames::Impl {
    Display* display = nullptr;
    Damage damage = 0;
    int damage_event = 0;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void run() {
        using clock = std::chrono::steady_clock;
        auto last = clock::time_point{};
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        while (!stop) {
            // Events already in Xlib's queue would not wake poll, so the queue is checked first.
            if (XPending(display) == 0) {
                (void)::poll(&fd, 1, 50);
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damage_event + XDamageNotify) continue;
            // XDamageReportNonEmpty reports only the change from empty to damaged: unless emptied
            // here, the region would send no further event.
            XDamageSubtract(display, damage, 0, 0);
            XFlush(display);
            const auto now = clock::now();
            // The gap runs from the previous event, counted or not: events at 0, 3 and 6 ms make
            // one frame, one at 11 ms a second.
            if (now - last > std::chrono::milliseconds(4))
                frames.fetch_add(1, std::memory_order_relaxed);
            last = now;
        }
    }
};

XFrames::XFrames(const std::string& display, const std::string& xauthority)
    : impl_(std::make_unique<Impl>()) {
    // Xlib reads the cookie file's name from the environment.
    if (!xauthority.empty()) ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    impl_->display = XOpenDisplay(display.c_str());
    if (!impl_->display) return;
    int error_base = 0;
    if (!XDamageQueryExtension(impl_->display, &impl_->damage_event, &error_base)) {
        XCloseDisplay(impl_->display);
        impl_->display = nullptr;
        return;
    }
    impl_->damage =
        XDamageCreate(impl_->display, DefaultRootWindow(impl_->display), XDamageReportNonEmpty);
    XFlush(impl_->display);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

XFrames::~XFrames() {
    if (!impl_->display) return;
    impl_->stop = true;
    impl_->thread.join();
    XDamageDestroy(impl_->display, impl_->damage);
    XCloseDisplay(impl_->display);
}

bool XFrames::ok() const {
    return impl_->display != nullptr;
}

std::uint64_t XFrames::frames() const {
    return impl_->frames.load(std::memory_order_relaxed);
}

}  // namespace bench
