#include "logging/log.hpp"

#include "compositor/gfx_queue.hpp"

#include <QtGui/private/qrhi_p.h>
#include <QQuickWindow>
#include <QSGRendererInterface>
// The window's swap chain (for the frame's command buffer) is only in the
// private header, which pulls in QML's private headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <QtQuick/private/qquickwindow_p.h>
#pragma GCC diagnostic pop

#include <algorithm>

#include "compositor/gfx_compositor.hpp"
#include "picture/gpu.hpp"
#include "picture/gpu_probe.hpp"

namespace vellicast::gfx {

namespace {

constexpr std::string_view kTarget = "vellicast::gfx";

}  // namespace

GfxQueue::GfxQueue(QQuickWindow& window) : window_(&window) {
    // With the basic render loop these run on the UI thread, inside the
    // window's frame and before its items sync.
    connect(&window, &QQuickWindow::beforeSynchronizing, this, &GfxQueue::submit,
            Qt::DirectConnection);
    connect(&window, &QQuickWindow::sceneGraphInvalidated, this, &GfxQueue::forget_device,
            Qt::DirectConnection);
}

GfxQueue::~GfxQueue() = default;

void GfxQueue::add(const std::shared_ptr<GfxOutput>& output) {
    std::erase_if(outputs_, [](const std::weak_ptr<GfxOutput>& o) { return o.expired(); });
    outputs_.push_back(output);
    if (output->has_pending()) request();
}

void GfxQueue::request() {
    if (QQuickWindow* window = window_.data()) window->update();
}

bool GfxQueue::available() const {
    QQuickWindow* window = window_.data();
    if (window == nullptr) return false;
    if (gpu::window_rhi(*window) != nullptr) return true;
    // Not drawn yet: the window's renderer interface knows what it will draw
    // with (the global graphicsApi() says OpenGL under the software one).
    QSGRendererInterface* renderer = window->rendererInterface();
    return renderer != nullptr && QSGRendererInterface::isApiRhiBased(renderer->graphicsApi());
}

GfxCompositor::Options GfxQueue::options() const {
    GfxCompositor::Options options;
    QQuickWindow* window = window_.data();
    QRhi* rhi = window != nullptr ? gpu::window_rhi(*window) : nullptr;
    if (rhi == nullptr) return options;  // OpenGL has BGRA textures of 16384
    options.max_texture_size =
        static_cast<std::uint32_t>(std::max(rhi->resourceLimit(QRhi::TextureSizeMax), 1));
    options.order = rhi->isTextureFormatSupported(QRhiTexture::BGRA8) ? gpu::PixelOrder::Bgra
                                                                      : gpu::PixelOrder::Rgba;
    const QRhiDriverInfo driver = rhi->driverInfo();
    options.convert_avc_on_cpu = driver.deviceType == QRhiDriverInfo::CpuDevice ||
                                 gpu_probe::is_software_renderer(driver.deviceName.toStdString());
    return options;
}

void GfxQueue::submit() {
    QQuickWindow* window = window_.data();
    if (window == nullptr) return;
    QRhi* rhi = gpu::window_rhi(*window);
    QRhiSwapChain* swapchain = QQuickWindowPrivate::get(window)->swapchain;
    if (rhi == nullptr || swapchain == nullptr || !rhi->isRecordingFrame()) return;
    QRhiCommandBuffer* cb = swapchain->currentFrameCommandBuffer();
    if (cb == nullptr) return;
    std::uint64_t frames = 0;
    std::vector<std::shared_ptr<GfxOutput>> drawn;
    std::erase_if(outputs_, [](const std::weak_ptr<GfxOutput>& o) { return o.expired(); });
    for (const auto& weak : outputs_) {
        std::shared_ptr<GfxOutput> output = weak.lock();
        if (!output || !output->has_pending()) continue;
        frames += output->submit_pending(*rhi, *cb);
        drawn.push_back(std::move(output));
    }
    if (drawn.empty()) return;
    submitted_ += frames;
    logging::trace(kTarget, "gfx submitted", logging::field("frames", frames));
    // The pictures learn of it now, while the window still syncs them.
    for (const auto& output : drawn) output->notify_submitted();
}

void GfxQueue::forget_device() {
    for (const auto& weak : outputs_) {
        if (const std::shared_ptr<GfxOutput> output = weak.lock()) output->forget_device();
    }
}

}  // namespace vellicast::gfx
