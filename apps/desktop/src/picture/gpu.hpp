// The one GPU context of the program: the adapter the window renders with,
// its limits, and the memory every session framebuffer lives in.
//
// Qt Quick owns the QRhi of each window (OpenGL, on the UI thread alone with
// the basic render loop); this context is what the rest of the program
// knows about that device before and beside the window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framebuffer/framebuffer.hpp"
#include "picture/gpu_probe.hpp"
#include "runtime/result.hpp"

class QRhi;
class QQuickWindow;

namespace vellicast::gpu {

class Gpu {
  public:
    // Framebuffer rows start on a cache line, so that the row copies that
    // feed the uploads read whole lines.
    static constexpr std::uint64_t kRowAlignment = 64;

    // Probes the adapter and its limits; the QGuiApplication must exist.
    // Errors are the start-up failure texts ("no GPU adapter is available:
    // {}", "the GPU device could not be created: {}").
    static runtime::Result<std::shared_ptr<Gpu>, std::string> create();
    // The same for a window on `renderer`: the software renderer needs no
    // OpenGL device and has limits of its own (see gpu_probe::software_limits).
    static runtime::Result<std::shared_ptr<Gpu>, std::string> create(gpu_probe::Renderer renderer);

    // A context from a probe already made.
    explicit Gpu(gpu_probe::Device device,
                 gpu_probe::Renderer renderer = gpu_probe::Renderer::OpenGl);

    const gpu_probe::Adapter& adapter() const { return device_.adapter; }
    gpu_probe::Renderer renderer() const { return renderer_; }
    // The largest display texture (with the software renderer, the largest
    // picture), in pixels per side.
    int max_texture_size() const { return device_.limits.max_texture_size; }
    std::uint64_t row_alignment() const { return kRowAlignment; }

    // The allocator of every session framebuffer, for the engines'
    // configurations: zeroed memory whose rows are `row_alignment()` apart.
    // Shared and usable from any thread.
    const std::shared_ptr<framebuffer::PixelAllocator>& pixel_allocator() const {
        return allocator_;
    }

  private:
    gpu_probe::Device device_;
    gpu_probe::Renderer renderer_;
    std::shared_ptr<framebuffer::PixelAllocator> allocator_;
};

// The QRhi a window's scene graph renders with; null before its scene graph
// is initialised and with the software renderer.
QRhi* window_rhi(QQuickWindow& window);

// Whether the window draws with Qt Quick's software adaptation. Asks the
// window's renderer interface, which knows from the window's construction on
// (QQuickWindow::graphicsApi() answers OpenGL under the software adaptation).
bool draws_in_software(QQuickWindow& window);

// Sets a window up, before it is first shown, to draw in painter's order
// without depth or stencil buffers (the windows' clips are rectangles:
// scissors). On a software rasterizer that saves a depth test of every
// pixel, and lets it copy a one-to-one picture instead of shading it.
void prepare_window(QQuickWindow& window);

}  // namespace vellicast::gpu
