// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include "app/app.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/menu.hpp"
#include "app/pointer.hpp"
#include "app/profile_jobs.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"
#include "app/version.hpp"
#include "hosts/host_list.hpp"
#include "platform/gfx_queue.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/menu_bar.hpp"
#include "vellicast_ui/menu_text.hpp"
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
      environment_(parts.environment ? std::move(parts.environment)
                                     : session::process_environment()),
      spawn_vnc_(std::move(parts.spawn_vnc)),
      spawn_rdp_(std::move(parts.spawn_rdp)),
      resolver_(parts.resolver ? std::move(parts.resolver)
                               : std::make_shared<session_core::transport::SystemResolver>()),
      profile_jobs_(ProfileJobs::create(parts.runtime)),
      pointer_(std::make_unique<RemotePointer>(*this)),
      updates_(parts.updates),
      menu_(std::make_unique<Menu>(*this, parts.menu_text, parts.edit_menu)) {
    gpu_ = std::move(parts.gpu);
    if (gpu_) allocator_ = gpu_->pixel_allocator();
    shell_->value = parts.shell_settings;
    start_local_drag_ = parts.start_local_drag
                            ? std::move(parts.start_local_drag)
                            : LocalDragStarter([this](const LocalDrag& drag) {
                                  return start_data_drag(window_.data(), drag);
                              });
    if (parts.facade != nullptr) {
        facade_ = parts.facade;
        vellicast_ui::AppWindowFacade& window = *parts.facade;
        window.set_tabs(&tab_rows_);
        window.set_displays(&display_names_);
        window.set_transfers(&transfer_rows_);
        window.set_menu_bar(menu_->menu_bar());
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
    sidebar_ = std::make_unique<SidebarPanel>(*this, parts.hosts, std::move(parts.discovery));
    updates::Hooks hooks = std::move(parts.update_hooks);
    // The App owns the update side: these never outlive it.
    hooks.card_changed = [this](bool shown) {
        const bool over = pointer_owned_by_session();
        const bool grabbed = router_.session_buttons != 0;
        update_card_shown = shown;
        sync_cover();
        log_dialog("update card", shown, over, grabbed);
    };
    hooks.installed = [this] {
        disconnect_all();
        QCoreApplication::quit();
    };
    update_side_ = std::make_unique<updates::Updates>(
        parts.updates, parts.update_settings ? std::move(*parts.update_settings) : updates::build_settings(),
        std::move(hooks));
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(static_cast<int>(kAreaDebounce.count()));
    QObject::connect(&resize_timer_, &QTimer::timeout,
                     [] { with_app([](App& app) { app.area_settled(); }); });
}

App::~App() { pointer_->restore_cursor(); }

vellicast_ui::AppWindowFacade* App::facade() const { return facade_.data(); }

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
        gfx_queue_ = std::make_unique<gfx::GfxQueue>(*window);
        window_input_ = std::make_unique<input::WindowInput>(
            window,
            [](const input::WindowEvent& e) {
                bool consumed = false;
                with_app([&](App& app) {
                    if (const auto* moved = std::get_if<input::PointerMoved>(&e)) {
                        app.start_pending_local_drag(moved->x, moved->y);
                    }
                    consumed = app.window_event(e);
                    app.take_drag_flags();
                });
                return consumed;
            },
            [](const input::FileDrag& drag) {
                with_app([&](App& app) { app.external_drag(drag.kind, drag.at, drag.paths); });
            });
        // A move to a screen of another scale: the area and the pointer
        // images follow.
        QObject::connect(window, &QWindow::screenChanged, window,
                         [] { with_app([](App& app) { app.scale_changed(); }); });
    }
    wire_window();
    sidebar_->start_sidebar();
    menu_->observe_application();
    menu_->install_menu();
    // The panel shows the defaults until the load brings the settings.
    sidebar_->show_settings();
    sidebar_->load_hosts();
    update_side_->start();
}

shell_settings::ShellSettings App::shell_settings() const {
    std::lock_guard lock(shell_->mutex);
    return shell_->value;
}

bool App::window_event(const input::WindowEvent& event) {
    const bool before = pointer_owned_by_session();
    const bool consumed = router_.window_event(event);
    const bool after = pointer_owned_by_session();
    if (after && !before) {
        pointer_->pointer_crossed();
        pointer_->place_pointer();
    } else if (before && !after) {
        pointer_->sync_cursor();
        pointer_->place_pointer();
    }
    return consumed;
}

void App::scale_changed() {
    QTimer::singleShot(0, [] {
        with_app([](App& app) {
            app.area_resized();
            app.pointer().rescale_pointers();
        });
    });
}

void App::area_resized() {
    if (selected_) update_row(*selected_);
    // Every call moves the deadline: only the last size of a burst is sent.
    resize_timer_.start();
}

double App::window_scale() const {
    QQuickWindow* window = window_.data();
    if (window == nullptr) return 1.0;
    const double scale = window->effectiveDevicePixelRatio();
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

input::Rect App::area_rect() const {
    if (vellicast_ui::AppWindowFacade* facade = facade_.data()) {
        return {facade->area_x(), facade->area_y(), facade->area_width(), facade->area_height()};
    }
    // Without the window's component (tests): the window below its title bar.
    if (QQuickWindow* window = window_.data()) {
        return {0, kTitleBarHeight, static_cast<double>(window->width()),
                std::max(0.0, window->height() - kTitleBarHeight)};
    }
    return {};
}

AreaInPixels App::area_in_pixels() const {
    AreaInPixels area;
    if (window_.isNull() || std::this_thread::get_id() != ui_thread_) return area;
    const double scale = window_scale();
    const input::Rect rect = area_rect();
    auto pixels = [&](double logical) -> std::uint32_t {
        const double px = std::round(logical * scale);
        if (!std::isfinite(px) || px <= 0) return 0;
        return static_cast<std::uint32_t>(std::min(px, 1'000'000.0));
    };
    area.width = pixels(rect.width);
    area.height = pixels(rect.height);
    area.known = area.width != 0 && area.height != 0;
    area.scale_percent =
        static_cast<std::uint16_t>(std::clamp(std::round(scale * 100.0), 100.0, 500.0));
    return area;
}

void App::area_settled() {
    const AreaInPixels area = area_in_pixels();
    if (!area.known) return;
    settle_area(QSize(static_cast<int>(area.width), static_cast<int>(area.height)),
                area.scale_percent);
}

void App::settle_area(QSize area_px, std::uint16_t scale_percent) {
    if (area_px.width() <= 0 || area_px.height() <= 0) return;
    const AreaSize size = settled_area_size(static_cast<std::uint32_t>(area_px.width()),
                                            static_cast<std::uint32_t>(area_px.height()));
    settled_area_ = size;
    for (auto& tab : tabs_) {
        if (!tab->follow_window) continue;
        const session::WindowArea wanted{true, size.width, size.height};
        if (tab->window_area == wanted) continue;
        // A refused command is sent again at the next settle.
        const bool sent =
            tab->session.is_vnc()
                ? tab->session.try_vnc(vnc_engine::session::vnc_command::SetDesktopSize{
                      size.width, size.height, scale_percent})
                : tab->session.try_rdp(
                      rdp_engine::session::rdp_command::DesktopSize{size.width, size.height});
        if (!sent) continue;
        tab->window_area = wanted;
        logging::debug(kTarget, "autofit", logging::field("id", tab->id),
                       logging::field("width", size.width), logging::field("height", size.height));
    }
}

void App::sidebar_changed(bool visible, double width) {
    std::uint64_t generation = 0;
    shell_settings::ShellSettings stored;
    {
        std::lock_guard lock(shell_->mutex);
        shell_->value = shell_settings::normalized(visible, static_cast<float>(width));
        stored = shell_->value;
        generation = ++shell_->generation;
    }
    logging::debug(kTarget, "sidebar", logging::field("open", stored.sidebar_open),
                   logging::field("width", static_cast<double>(stored.sidebar_width)));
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
    disconnect_all();
    QCoreApplication::quit();
}

}  // namespace vellicast::app
