// The typing tests' X client, in two roles:
//   xkeys log FILE       on a host's display: a window over the whole screen
//                        that holds the keyboard focus and writes a line
//                        "down 0x<keysym>" or "up 0x<keysym>" to FILE for every
//                        key event it gets ("ready" once it has the focus);
//   xkeys send TOKEN...  on a local display: key presses through XTEST by X
//                        keycode: "38" taps a key, "+50" presses one, "-50"
//                        lets it go, "g1" locks keyboard group 1, "s100" waits
//                        100 ms.
// The keysym of a key event is looked up in the server's keymap as it is at
// that moment: a VNC server binds keysyms it lacks to spare keycodes on the
// fly, and takes them back again.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr useconds_t kBetweenEvents = 25'000;

int log_keys(const char* path) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 2;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return 2;
    const int screen = DefaultScreen(display);
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display, screen)),
                            static_cast<unsigned>(DisplayHeight(display, screen)), 0,
                            BlackPixel(display, screen), BlackPixel(display, screen));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
            XSync(display, False);
            std::fprintf(out, "ready\n");
            std::fflush(out);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
            XkbDescPtr keymap = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
            KeySym keysym = NoSymbol;
            unsigned int consumed = 0;
            if (keymap != nullptr) {
                XkbTranslateKeyCode(keymap, static_cast<KeyCode>(event.xkey.keycode),
                                    event.xkey.state, &consumed, &keysym);
                XkbFreeKeyboard(keymap, 0, True);
            }
            std::fprintf(out, "%s 0x%lx\n", event.type == KeyPress ? "down" : "up", keysym);
            std::fflush(out);
        }
    }
}

int send_keys(int count, char** tokens) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 2;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return 2;
    for (int i = 0; i < count; ++i) {
        const char* token = tokens[i];
        if (token[0] == 's') {
            XSync(display, False);
            usleep(static_cast<useconds_t>(std::atoi(token + 1)) * 1000);
            continue;
        }
        if (token[0] == 'g') {
            XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(std::atoi(token + 1)));
        } else if (token[0] == '+' || token[0] == '-') {
            XTestFakeKeyEvent(display, static_cast<unsigned>(std::atoi(token + 1)), token[0] == '+',
                              CurrentTime);
        } else {
            const auto code = static_cast<unsigned>(std::atoi(token));
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XSync(display, False);
            usleep(kBetweenEvents);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        XSync(display, False);
        usleep(kBetweenEvents);
    }
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "log") == 0) return log_keys(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return send_keys(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: xkeys log FILE | xkeys send TOKEN...\n");
    return 1;
}
