// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "app/app.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/ui_thread.hpp"
#include "app/version.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";
constexpr std::uint32_t kMinSide = 200;
constexpr std::uint32_t kMaxSide = 8192;
// The title bar above the session area, in logical pixels.
constexpr double kTitleBarHeight = 34.0;
constexpr double kSidebarMinWidth = 230.0;
constexpr double kSidebarMaxWidth = 560.0;

}  // namespace

AreaSize settled_area_size(std::uint32_t width_px, std::uint32_t height_px) noexcept {
    const std::uint32_t even = width_px & ~std::uint32_t{1};
    return AreaSize{std::clamp(even, kMinSide, kMaxSide),
                    std::clamp(height_px, kMinSide, kMaxSide)};
}

runtime::Result<std::shared_ptr<App>, std::string> App::create(AppParts parts) {
    return std::shared_ptr<App>(new App(std::move(parts)));
}

App::App(AppParts parts)
    : runtime_(parts.runtime),
      data_folder_(std::move(parts.data_folder)),
      ui_thread_(std::this_thread::get_id()),
      window_(parts.window),
      stores_(std::move(parts.stores)),
      shell_(std::make_shared<SharedShell>()),
      updates_(parts.updates) {
    shell_->value = parts.shell_settings;
    if (parts.facade != nullptr) {
        facade_ = parts.facade;
        vellicast_ui::AppWindowFacade& window = *parts.facade;
        window.set_tabs(&tab_rows_);
        window.set_displays(&display_names_);
        window.set_transfers(&transfer_rows_);
        // This window draws its own caption buttons (it is frameless), and
        // the sidebar key is the one of this platform; the window drag is
        // the facade's own system move.
        window.set_windows_client(true);
        window.set_mac_client(false);
        window.set_sidebar_visible(parts.shell_settings.sidebar_open);
        window.set_sidebar_width(parts.shell_settings.sidebar_width);
        window.set_sidebar_min_width(kSidebarMinWidth);
        window.set_sidebar_max_width(kSidebarMaxWidth);
    }
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(static_cast<int>(kAreaDebounce.count()));
    QObject::connect(&resize_timer_, &QTimer::timeout,
                     [] { with_app([](App& app) { app.area_settled(); }); });
}

App::~App() = default;

bool App::CloseFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        // The close request: the loop quits; the event goes on, so the
        // window hides.
        with_app([](App& app) { app.close_requested(); });
    }
    return QObject::eventFilter(watched, event);
}

void App::start() {
    if (started_) return;
    started_ = true;
    if (QQuickWindow* window = window_.data()) {
        // The close button: sessions end, the loop quits, the window hides.
        window->installEventFilter(&close_filter_);
    }
    if (vellicast_ui::AppWindowFacade* window = facade_.data()) {
        QObject::connect(window, &vellicast_ui::AppWindowFacade::sidebar_changed, window,
                         [](bool visible, qreal width) {
                             with_app([&](App& app) { app.sidebar_changed(visible, width); });
                         });
        QObject::connect(window, &vellicast_ui::AppWindowFacade::area_resized, window,
                         [] { with_app([](App& app) { app.area_resized(); }); });
    }
    if (vellicast_ui::Updates* updates = updates_.data()) {
        updates->set_enabled(true);
        updates->set_current_version(QString::fromLatin1(kVersion));
    }
}

shell_settings::ShellSettings App::shell_settings() const {
    std::lock_guard lock(shell_->mutex);
    return shell_->value;
}

void App::area_resized() {
    // Every call moves the deadline: only the last size of a burst is sent.
    resize_timer_.start();
}

std::optional<QSize> App::area_in_pixels() const {
    QQuickWindow* window = window_.data();
    if (window == nullptr) return std::nullopt;
    const double scale = window->effectiveDevicePixelRatio();
    // The session area as the window lays it out; without the window's
    // component (tests) the window below its title bar.
    double width = window->width();
    double height = std::max(0.0, window->height() - kTitleBarHeight);
    if (vellicast_ui::AppWindowFacade* facade = facade_.data()) {
        width = facade->area_width();
        height = facade->area_height();
    }
    const QSize px(static_cast<int>(std::lround(width * scale)),
                   static_cast<int>(std::lround(height * scale)));
    if (px.width() <= 0 || px.height() <= 0) return std::nullopt;
    return px;
}

void App::area_settled() {
    if (auto px = area_in_pixels()) settle_area(*px);
}

void App::settle_area(QSize area_px) {
    if (area_px.width() <= 0 || area_px.height() <= 0) return;
    settled_area_ = settled_area_size(static_cast<std::uint32_t>(area_px.width()),
                                      static_cast<std::uint32_t>(area_px.height()));
}

void App::sidebar_changed(bool visible, double width) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shell_->mutex);
        shell_->value = shell_settings::normalized(visible, static_cast<float>(width));
        generation = ++shell_->generation;
    }
    if (runtime_ == nullptr) return;
    auto job = [shell = shell_, folder = data_folder_, generation] {
        // Jobs may run in any order on the pool: a job whose value is older
        // than one already written leaves the file alone. The UI thread never
        // waits for a write, only for the copy.
        std::lock_guard write_lock(shell->write_mutex);
        if (generation <= shell->written_generation) return;
        std::string bytes;
        std::uint64_t current = 0;
        {
            std::lock_guard lock(shell->mutex);
            bytes = shell_settings::serialize(shell->value);
            current = shell->generation;
        }
        auto written = shell_settings::write_atomically(folder / shell_settings::kFileName, bytes);
        if (!written) {
            logging::warn(kTarget, fmt::format("the sidebar state could not be saved: {}",
                                               written.error().text));
            return;
        }
        shell->written_generation = current;
    };
    runtime_->post_blocking(std::move(job));
}

void App::close_requested() {
    // Open sessions are ended by the shutdown that follows the loop.
    QCoreApplication::quit();
}

}  // namespace vellicast::app
