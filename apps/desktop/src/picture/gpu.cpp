/*
 * Builds the GPU context from a probe of the adapter, and separately queries or configures how a
 * given window renders. Creation for OpenGL fails when the probe fails, while creation for the
 * software renderer succeeds either way. The window functions use nothing from the context, only
 * the window passed in.
 */
#include "picture/gpu.hpp"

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

runtime::Result<std::shared_ptr<Gpu>, std::string> Gpu::create(gpu_probe::Renderer renderer) {
    if (renderer == gpu_probe::Renderer::OpenGl) return create();
    gpu_probe::Device device;
    // The adapter is named as the probe saw it, when there is one.
    if (auto probed = gpu_probe::probe()) {
        // Only the adapter is taken from the probe; the limits below are the software renderer's
        // even when a GPU was found.
        device.adapter = std::move(probed).value();
    } else {
        device.adapter = gpu_probe::Adapter{"none", "none", "Cpu"};
    }
    device.limits = gpu_probe::software_limits();
    return std::make_shared<Gpu>(std::move(device), renderer);
}

Gpu::Gpu(gpu_probe::Device device, gpu_probe::Renderer renderer)
    : device_(std::move(device)),
      renderer_(renderer),
      allocator_(std::make_shared<framebuffer::AlignedPixelAllocator>(kRowAlignment)) {}

QRhi* window_rhi(QQuickWindow& window) {
    QSGRendererInterface* renderer = window.rendererInterface();
    // The software adaptation is not RHI based, so it leaves here with null before any resource is
    // requested.
    if (renderer == nullptr || !QSGRendererInterface::isApiRhiBased(renderer->graphicsApi())) {
        return nullptr;
    }
    return static_cast<QRhi*>(renderer->getResource(&window, QSGRendererInterface::RhiResource));
}

bool draws_in_software(QQuickWindow& window) {
    QSGRendererInterface* renderer = window.rendererInterface();
    return renderer != nullptr && renderer->graphicsApi() == QSGRendererInterface::Software;
}

void prepare_window(QQuickWindow& window) {
    // Starting from the window's own format and configuration keeps its other settings; only depth
    // and stencil change.
    QSurfaceFormat format = window.requestedFormat();
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    window.setFormat(format);
    QQuickGraphicsConfiguration graphics = window.graphicsConfiguration();
    graphics.setDepthBufferFor2D(false);
    window.setGraphicsConfiguration(graphics);
}

}  // namespace vellicast::gpu
