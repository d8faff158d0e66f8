#pragma once
// What an RDP server's X display receives, seen from a client of that
// display: a window over the whole screen that records the key and button
// events delivered to it, and the key and pointer state of the display.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace rdp_test {

struct DisplayEvent {
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp };
    Kind kind = KeyDown;
    // The keycode or the button number.
    unsigned code = 0;
    // What the key typed (XLookupString) and its keysym, for key presses.
    std::string text;
    unsigned long keysym = 0;
};

class XObserver {
  public:
    explicit XObserver(const std::string& display);
    ~XObserver();
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    bool ready() const { return ready_; }
    // Fills the window with a still picture that shows where a copy of the
    // screen stands and whether it is scaled, flipped or shifted: a frame of
    // `kFrame` pixels in pure magenta around blocks of distinct colours
    // (another `variant` gives other colours).
    void show_pattern(int variant = 0);
    static constexpr int kFrame = 16;
    std::vector<DisplayEvent> events();
    void clear();
    bool wait_for(const std::function<bool(const std::vector<DisplayEvent>&)>& wanted,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The display's state, asked now.
    bool key_down(unsigned keycode);
    std::pair<int, int> pointer();
    unsigned keycode_of(const char* keysym_name);

  private:
    void read_events();

    _XDisplay* events_display_ = nullptr;
    _XDisplay* query_display_ = nullptr;
    unsigned long window_ = 0;
    bool ready_ = false;
    bool stop_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<DisplayEvent> seen_;
};

}  // namespace rdp_test
