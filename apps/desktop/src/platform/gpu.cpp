/*
 * Probes the graphics device and keeps the result together with a pixel allocator, and connects to
 * Qt Quick windows: one function finds the QRhi a window draws with, another strips depth and
 * stencil buffers from its set-up.
 */
#include "platform/gpu.hpp"

#include <QQuickGraphicsConfiguration>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>

#include <utility>

namespace vellicast::gpu {

runtime::Result<std::shared_ptr<Gpu>, std::string> Gpu::create() {
    VC_TRY_ASSIGN(auto device, gpu_probe::probe_device());
    return std::make_shared<Gpu>(std::move(device));
}

Gpu::Gpu(gpu_probe::Device device)
    : device_(std::move(device)),
      allocator_(std::make_shared<framebuffer::AlignedPixelAllocator>(kRowAlignment)) {}

// Null when the window has no renderer interface or its scene graph does not run on QRhi, as with
// Qt Quick's software renderer.
QRhi* window_rhi(QQuickWindow& window) {
    QSGRendererInterface* renderer = window.rendererInterface();
    if (renderer == nullptr || !QSGRendererInterface::isApiRhiBased(renderer->graphicsApi())) {
        return nullptr;
    }
    return static_cast<QRhi*>(renderer->getResource(&window, QSGRendererInterface::RhiResource));
}

// Qt reads these settings when it creates the native window and the scene graph, so the call must
// come before both.
void prepare_window(QQuickWindow& window) {
    QSurfaceFormat format = window.requestedFormat();
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    window.setFormat(format);
    QQuickGraphicsConfiguration graphics = window.graphicsConfiguration();
    graphics.setDepthBufferFor2D(false);
    window.setGraphicsConfiguration(graphics);
}

}  // namespace vellicast::gpu
