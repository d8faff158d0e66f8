/*
 * Plays both ends of a session surface for the picture tests. `Engine` writes known pixels into a
 * shared framebuffer under its lock and announces them through a mailbox; `PostingWake` answers a
 * wake by queueing the take-and-render step on the application's thread, and `PictureWindow` shows
 * a picture for read-back. `ensure_application` has to run before a window is made. The waits pump
 * events on the calling thread, so queued steps run while a test waits.
 */
#include "support/surface.hpp"

#include "picture/gpu.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace vellicast::testing {

using framebuffer::Rect;

void ensure_application() {
    if (QCoreApplication::instance() != nullptr) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QUICK_BACKEND") == "rhi") {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
    // QGuiApplication keeps references to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "vellicast-platform-tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives until the process ends
}

gpu::Gpu test_gpu(int max_texture_size, gpu_probe::Renderer renderer) {
    gpu_probe::Device device;
    device.adapter = gpu_probe::Adapter{"test adapter", "OpenGL", "Gpu"};
    device.limits.max_texture_size = max_texture_size;
    return gpu::Gpu(std::move(device), renderer);
}

std::uint32_t pattern(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    // Blue and green carry the low bits of x and y, red their high bits and
    // the seed, so that neighbours, mirrors and transposes all differ.
    const std::uint32_t blue = (x + seed * 37) & 0xFF;
    const std::uint32_t green = (y + seed * 91) & 0xFF;
    // With seed 0, (300, 5) gives 0x0001052C and (44, 5) gives 0x0000052C: blue wraps at 256, and
    // only these high bits tell the two apart.
    const std::uint32_t high = ((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4);
    const std::uint32_t red = (high ^ (seed * 53)) & 0xFF;
    return (red << 16) | (green << 8) | blue;
}

QRgb shown(std::uint32_t pixel) {
    return 0xFF000000u | (pixel & 0x00FFFFFFu);
}

Engine::Engine(const gpu::Gpu& gpu, std::uint32_t width, std::uint32_t height) {
    auto made = framebuffer::Framebuffer::with_allocator(gpu.pixel_allocator(), width, height);
    framebuffer_ = std::make_shared<framebuffer::SharedFramebuffer>(std::move(made).value());
    mailbox_ = std::make_shared<framebuffer::SurfaceMailbox>();
    paint(Rect{0, 0, width, height}, 0);
}

void Engine::paint(Rect rect, std::uint32_t seed) {
    auto fb = framebuffer_->write();
    auto rows = fb->rows_mut(rect).value();
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(rows.bytes.data() + y * rows.stride);
        for (std::uint32_t x = 0; x < rect.width; ++x) {
            // Taken from framebuffer coordinates, not those within `rect`, so a part painted alone
            // matches the same part of a full paint.
            row[x] = pattern(rect.x + x, rect.y + y, seed);
        }
    }
}

void Engine::fill(Rect rect, std::uint32_t pixel) {
    auto fb = framebuffer_->write();
    (void)fb->fill_bgra(rect, pixel);
}

void Engine::publish(std::vector<Rect> rects, framebuffer::UpdateProgress progress) {
    std::uint64_t generation = 0;
    {
        auto fb = framebuffer_->read();
        generation = fb->generation();
    }
    mailbox_->publish_damage(generation, rects, progress);
}

void Engine::resize(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::uint64_t generation = 0;
    {
        auto fb = framebuffer_->write();
        (void)fb->resize(width, height);
        generation = fb->generation();
    }
    // `paint` takes the write lock itself, so the block above must have released it. Publishing
    // comes last, when the new pixels are in place.
    paint(Rect{0, 0, width, height}, seed);
    mailbox_->publish_resize(generation, width, height);
}

std::uint32_t Engine::pixel(std::uint32_t x, std::uint32_t y) const {
    auto fb = framebuffer_->read();
    std::uint32_t p = 0;
    // The stride counts bytes: with a stride of 64, pixel (3, 2) starts at 2 * 64 + 3 * 4 = 140.
    std::memcpy(&p, fb->pixels().data() + y * fb->stride() + x * 4, 4);
    return p;
}

std::uint32_t Engine::width() const {
    return framebuffer_->read()->width();
}

std::uint32_t Engine::height() const {
    return framebuffer_->read()->height();
}

PostingWake::PostingWake(picture::Picture* picture, const gpu::Gpu& gpu)
    : picture_(picture), gpu_(gpu) {}

void PostingWake::wake() {
    // The queued call captures copies, not `this`, so it may outlive this object; the QPointer
    // turns null if the picture goes first. The Gpu is held by bare pointer and must still exist
    // when the call runs.
    QPointer<picture::Picture> picture = picture_;
    const gpu::Gpu* gpu = &gpu_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [picture, gpu] {
            if (!picture) return;
            auto update = picture->take_updates(*gpu);
            if (update &&
                (*update == picture::Update::Damage || *update == picture::Update::Replaced)) {
                picture->render(*gpu);
            }
        },
        Qt::QueuedConnection);
}

PictureWindow::PictureWindow(QSize size, WindowSetup setup) {
    if (setup == WindowSetup::AsTheProgram) gpu::prepare_window(window_);
    window_.setColor(QColor::fromRgba(kBackground));
    window_.resize(size);
    // The content item becomes the parent and deletes the item with the window.
    item_ = new picture::PictureItem(window_.contentItem());
    item_->setSize(QSizeF(size));
    window_.show();
}

QImage PictureWindow::grab() {
    QCoreApplication::processEvents();
    return window_.grabWindow();
}

bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > kWaitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool next_frame(PictureWindow& window) {
    // Counted on whichever thread swaps.
    std::atomic<int> swapped{0};
    // A direct connection runs the lambda on the emitting thread, which may be the render thread,
    // hence the atomic.
    const QMetaObject::Connection counting = QObject::connect(
        &window.window(), &QQuickWindow::frameSwapped, &window.window(), [&swapped] { ++swapped; },
        Qt::DirectConnection);
    window.window().update();
    const bool drawn = wait_until([&] { return swapped.load() > 0; });
    // The lambda refers to a local, so it must be disconnected on a timeout too.
    QObject::disconnect(counting);
    return drawn;
}

QRect drawn_rect(const picture::PictureItem& item, QSize remote) {
    // Rounds outwards to whole pixels: edges at 10.4 and 20.2 become 10 and 21.
    return item.display_rect(remote).toAlignedRect();
}

}  // namespace vellicast::testing
