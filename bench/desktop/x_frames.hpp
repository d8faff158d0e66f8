#pragma once
// Counts the frames a client shows on its X display: the screen updates
// that X damage reports on the root window, updates less than 4 ms apart
// counting as one frame (a frame drawn in several pieces). Xlib stays in
// x_frames.cpp: its macros clash with the program's headers.

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

class XFrames {
  public:
    // `xauthority`: the display's cookie file (empty: the default).
    XFrames(const std::string& display, const std::string& xauthority);
    ~XFrames();
    XFrames(const XFrames&) = delete;
    XFrames& operator=(const XFrames&) = delete;

    bool ok() const;
    // Frames seen since the counter started.
    std::uint64_t frames() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bench
