// Where the Graphics Pipeline compositors' recorded frames reach the GPU: at
// the start of every frame of the window (before the scene graph syncs its
// items, so that a picture shows the output those frames drew), the frames
// waiting in every registered output are replayed on the window's QRhi, in
// one resource batch on the frame's command buffer. Outputs of hidden tabs
// are submitted too, so a hidden session never backs up.
//
// UI thread only; the wake the App installs on an output posts to the UI
// thread, which calls `request()`.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <vector>

#include "compositor/gfx_compositor.hpp"

class QQuickWindow;

namespace vellicast::gfx {

class GfxQueue final : public QObject {
    Q_OBJECT

  public:
    explicit GfxQueue(QQuickWindow& window);
    ~GfxQueue() override;

    // Submits the output's frames from the next window frame on, as long
    // as the output lives.
    void add(const std::shared_ptr<GfxOutput>& output);
    // Asks the window for a frame.
    void request();
    // Whether the window draws (or will draw, once shown) with a QRhi.
    bool available() const;
    // A compositor for this window's device.
    GfxCompositor::Options options() const;
    // Frames submitted so far, for tests and the trace.
    std::uint64_t submitted() const { return submitted_; }

  private:
    void submit();
    void forget_device();

    QPointer<QQuickWindow> window_;
    std::vector<std::weak_ptr<GfxOutput>> outputs_;
    std::uint64_t submitted_ = 0;
};

}  // namespace vellicast::gfx
