/*
 * Puts a window over the whole X screen, collects the key and button events it gets, and answers
 * questions about the display's state. Two display connections keep the work apart: after the
 * constructor the reader thread alone reads the events connection, while the calling thread draws
 * and queries over the other. The mutex guards the event list and the stop flag, not the Xlib
 * calls.
 */
#include "rdp_engine_testing/x_observer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

namespace rdp_test {

XObserver::XObserver(const std::string& display) {
    events_display_ = XOpenDisplay(display.c_str());
    query_display_ = XOpenDisplay(display.c_str());
    // ready_ stays false and no reader starts; the destructor closes whichever connection did
    // open.
    if (!events_display_ || !query_display_) return;
    Display* d = events_display_;
    const int screen = DefaultScreen(d);
    window_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                                  DisplayHeight(d, screen), 0, 0, 0);
    XSelectInput(
        d, window_,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(d, window_);
    // Mapped: from now on it is under the pointer wherever it goes.
    for (;;) {
        ::XEvent e;
        // The focus request further down needs a viewable window, or the X server answers with
        // BadMatch.
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    ready_ = true;
    reader_ = std::thread([this] { read_events(); });
}

XObserver::~XObserver() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The reader uses events_display_, so it has to be gone before that connection is closed.
    if (reader_.joinable()) reader_.join();
    if (events_display_) XCloseDisplay(events_display_);
    if (query_display_) XCloseDisplay(query_display_);
}

void XObserver::read_events() {
    Display* d = events_display_;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        // XPending looks at Xlib's own queue first; polling the socket alone would miss events
        // already read from it. The 50 ms limit lets stop_ be noticed.
        if (XPending(d) == 0) {
            ::poll(&p, 1, 50);
            continue;
        }
        ::XEvent e;
        XNextEvent(d, &e);
        rdp_test::DisplayEvent seen;
        switch (e.type) {
            case KeyPress:
            case KeyRelease: {
                seen.kind = e.type == KeyPress ? rdp_test::DisplayEvent::KeyDown
                                               : rdp_test::DisplayEvent::KeyUp;
                seen.code = e.xkey.keycode;
                if (e.type == KeyPress) {
                    char text[16] = {};
                    KeySym sym;
                    // XLookupString adds no terminator; the returned length decides how much is
                    // kept, and 0 gives an empty text.
                    const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
                    seen.text.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
                    seen.keysym = sym;
                }
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                seen.kind = e.type == ButtonPress ? rdp_test::DisplayEvent::ButtonDown
                                                  : rdp_test::DisplayEvent::ButtonUp;
                seen.code = e.xbutton.button;
                break;
            default:
                // Goes on with the outer loop, so structure events such as ConfigureNotify are not
                // recorded.
                continue;
        }
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
    }
}

void XObserver::show_pattern(int variant) {
    Display* d = query_display_;
    const int screen = DefaultScreen(d);
    const unsigned width = DisplayWidth(d, screen);
    const unsigned height = DisplayHeight(d, screen);
    const Pixmap picture = XCreatePixmap(d, window_, width, height, DefaultDepth(d, screen));
    const GC gc = XCreateGC(d, picture, 0, nullptr);
    // A TrueColor visual of 24 bits: the pixel is the colour.
    XSetForeground(d, gc, 0xff00ff);
    XFillRectangle(d, picture, gc, 0, 0, width, height);
    const int cell = 40;
    // On a screen 600 high the rows start at 16, 56 and so on to 576; the last is cut to 600 - 16
    // - 576 = 8 pixels, which keeps the bottom frame whole.
    for (int y = kFrame, row = 0; y < static_cast<int>(height) - kFrame; y += cell, ++row) {
        for (int x = kFrame, column = 0; x < static_cast<int>(width) - kFrame;
             x += cell, ++column) {
            // Green stays above 80: no block reads as the magenta frame.
            const unsigned long red = (column * 37 + variant * 101 + 40) % 256;
            // The range is 80 to 239; row 1 of variant 0 gives 80 + 53 = 133.
            const unsigned long green = 80 + (row * 53 + variant * 67) % 160;
            const unsigned long blue = ((column + row + variant) % 2) ? 220 : 30;
            XSetForeground(d, gc, (red << 16) | (green << 8) | blue);
            XFillRectangle(d, picture, gc, x, y, std::min<int>(cell, width - kFrame - x),
                           std::min<int>(cell, height - kFrame - y));
        }
    }
    // As the window's background the picture is repainted by the server itself, so no Expose
    // handling is needed. The server keeps it after XFreePixmap for as long as the window uses it.
    XSetWindowBackgroundPixmap(d, window_, picture);
    XClearWindow(d, window_);
    XFreeGC(d, gc);
    XFreePixmap(d, picture);
    XSync(d, False);
}

std::vector<DisplayEvent> XObserver::events() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void XObserver::clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

bool XObserver::wait_for(const std::function<bool(const std::vector<DisplayEvent>&)>& wanted,
                         std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested on a copy, outside the lock, and before the deadline check, so a limit of zero
        // still gets one look.
        if (wanted(events())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool XObserver::key_down(unsigned keycode) {
    char keys[32] = {};
    XQueryKeymap(query_display_, keys);
    // One bit per keycode: 38 is bit 6 of byte 4. The range check comes first and keeps the index
    // inside the 32 bytes.
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

std::pair<int, int> XObserver::pointer() {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(query_display_, DefaultRootWindow(query_display_), &root, &child, &x, &y, &wx,
                  &wy, &mask);
    return {x, y};
}

unsigned XObserver::keycode_of(const char* name) {
    // XKeysymToKeycode gives 0 for a keysym that no key of the display carries.
    return XKeysymToKeycode(query_display_, XStringToKeysym(name));
}

}  // namespace rdp_test
