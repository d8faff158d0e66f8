// Test framebuffers with known pixels, the engine's side of a session
// surface, and a picture shown in a window.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "picture/gpu.hpp"
#include "picture/picture.hpp"
#include "picture/picture_item.hpp"

namespace vellicast::testing {

// The QGuiApplication of the test process (the scene graph backend and the
// platform come from the environment CTest sets).
void ensure_application();

// A context for tests that need no device: an OpenGL adapter with the given
// largest texture, for a window on `renderer`.
gpu::Gpu test_gpu(int max_texture_size = 4096,
                  gpu_probe::Renderer renderer = gpu_probe::Renderer::OpenGl);

// Pixel (x, y) of a pattern as the framebuffer stores it (0xAARRGGBB, read
// little-endian as B, G, R, A): every pixel of a picture up to 4096 wide
// differs, left from right and top from bottom; `seed` gives other pictures.
// Alpha is 0, as many hosts leave it.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y, std::uint32_t seed = 0);

// The colour a pattern pixel must show as (opaque).
QRgb shown(std::uint32_t pixel);

// The engine's half: a framebuffer in the GPU context's memory and its
// mailbox, written and published as an engine does.
class Engine {
  public:
    Engine(const gpu::Gpu& gpu, std::uint32_t width, std::uint32_t height);

    const std::shared_ptr<framebuffer::SharedFramebuffer>& framebuffer() const {
        return framebuffer_;
    }
    const std::shared_ptr<framebuffer::SurfaceMailbox>& mailbox() const { return mailbox_; }

    // Writes the pattern of `seed` into `rect`.
    void paint(framebuffer::Rect rect, std::uint32_t seed);
    // Fills `rect` with one pixel value.
    void fill(framebuffer::Rect rect, std::uint32_t pixel);
    // Publishes damage of the current generation.
    void publish(std::vector<framebuffer::Rect> rects,
                 framebuffer::UpdateProgress progress = framebuffer::UpdateProgress::Complete);
    // Paints the whole new framebuffer with `seed` and publishes the resize.
    void resize(std::uint32_t width, std::uint32_t height, std::uint32_t seed);
    // The framebuffer's pixel (x, y).
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const;
    std::uint32_t width() const;
    std::uint32_t height() const;

  private:
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
};

// Counts its calls.
class CountingWake final : public framebuffer::SurfaceWake {
  public:
    void wake() override { ++calls; }
    int calls = 0;
};

// Posts the App's answer to a wake onto the UI thread: take the updates,
// then render after Damage or Replaced.
class PostingWake final : public framebuffer::SurfaceWake {
  public:
    PostingWake(picture::Picture* picture, const gpu::Gpu& gpu);
    void wake() override;

  private:
    QPointer<picture::Picture> picture_;
    const gpu::Gpu& gpu_;
};

// How a test window is set up: as the program's main window is (no depth
// or stencil buffer), or left as Qt makes a window (a depth buffer, which
// the scene graph also renders layers with).
enum class WindowSetup { AsTheProgram, QtDefaults };

// A window of the given size that shows one RemotePicture over a magenta
// background (so that margins stand out).
class PictureWindow {
  public:
    explicit PictureWindow(QSize size, WindowSetup setup = WindowSetup::AsTheProgram);
    picture::PictureItem& item() { return *item_; }
    QQuickWindow& window() { return window_; }
    // Renders a frame now and reads it back.
    QImage grab();

  private:
    QQuickWindow window_;
    picture::PictureItem* item_;
};

inline constexpr QRgb kBackground = 0xFFFF00FFu;

// Pumps posted events until `done` holds or kWaitMs pass: a bound for what
// comes at once, far above what a loaded machine makes of it.
inline constexpr int kWaitMs = 30000;
bool wait_until(const std::function<bool()>& done);

// Lets the window draw a frame begun after the call, without reading it back
// (a read-back repaints the whole window): armed before the frame is asked
// for, so that a frame drawn just before cannot be mistaken for it.
bool next_frame(PictureWindow& window);

// Where `item` draws a picture of the engine's current size.
QRect drawn_rect(const picture::PictureItem& item, QSize remote);

}  // namespace vellicast::testing
