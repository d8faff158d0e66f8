#include "logging/log.hpp"

#include "app/window_area.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/pointer.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/app_window.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";
constexpr std::uint32_t kMinSide = 200;
constexpr std::uint32_t kMaxSide = 8192;
// The title bar above the session area, in logical pixels.
constexpr double kTitleBarHeight = 34.0;

}  // namespace

AreaSize settled_area_size(std::uint32_t width_px, std::uint32_t height_px) noexcept {
    const std::uint32_t even = width_px & ~std::uint32_t{1};
    return AreaSize{std::clamp(even, kMinSide, kMaxSide),
                    std::clamp(height_px, kMinSide, kMaxSide)};
}

WindowArea::WindowArea(App& app, shell_settings::ShellSettings shell)
    : app_(app), shell_(std::make_shared<SharedShell>()) {
    shell_->value = std::move(shell);
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(static_cast<int>(kAreaDebounce.count()));
    QObject::connect(&resize_timer_, &QTimer::timeout,
                     [] { with_app([](App& app) { app.area().area_settled(); }); });
}

shell_settings::ShellSettings WindowArea::shell_settings() const {
    std::lock_guard lock(shell_->mutex);
    return shell_->value;
}

void WindowArea::area_resized() {
    if (const auto selected = app_.tabs().selected()) app_.tabs().update_row(*selected);
    // Every call moves the deadline: only the last size of a burst is sent.
    resize_timer_.start();
}

double WindowArea::window_scale() const {
    QQuickWindow* window = app_.window();
    if (window == nullptr) return 1.0;
    const double scale = window->effectiveDevicePixelRatio();
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

input::Rect WindowArea::area_rect() const {
    if (vellicast_ui::AppWindowFacade* facade = app_.facade()) {
        return {facade->area_x(), facade->area_y(), facade->area_width(), facade->area_height()};
    }
    // Without the window's component (tests): the window below its title bar.
    if (QQuickWindow* window = app_.window()) {
        return {0, kTitleBarHeight, static_cast<double>(window->width()),
                std::max(0.0, window->height() - kTitleBarHeight)};
    }
    return {};
}

AreaInPixels WindowArea::area_in_pixels() const {
    AreaInPixels area;
    if (app_.window() == nullptr || std::this_thread::get_id() != app_.ui_thread()) return area;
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

void WindowArea::area_settled() {
    const AreaInPixels area = area_in_pixels();
    if (!area.known) return;
    settle_area(QSize(static_cast<int>(area.width), static_cast<int>(area.height)),
                area.scale_percent);
}

void WindowArea::settle_area(QSize area_px, std::uint16_t scale_percent) {
    if (area_px.width() <= 0 || area_px.height() <= 0) return;
    const AreaSize size = settled_area_size(static_cast<std::uint32_t>(area_px.width()),
                                            static_cast<std::uint32_t>(area_px.height()));
    settled_area_ = size;
    for (std::size_t i = 0; i < app_.tabs().tab_count(); ++i) {
        Tab* tab = app_.tabs().tab_at(i);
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

void WindowArea::sidebar_changed(bool visible, double width) {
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
    if (app_.runtime() == nullptr) return;
    auto job = [shell = shell_, folder = app_.data_folder(), generation] {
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
    app_.runtime()->post_blocking(std::move(job));
}

void WindowArea::sync_cover() {
    input::Router& router = app_.router();
    input::Covers covers{};
    vellicast_ui::AppWindowFacade* facade = app_.facade();
    QQuickWindow* window = app_.window();
    if (facade != nullptr && window != nullptr && std::this_thread::get_id() == app_.ui_thread()) {
        const double scale = window_scale();
        const input::Rect area = area_rect();
        const input::Rect whole{0, 0, window->width() * scale, window->height() * scale};
        auto in_area = [&](const input::Rect& r) {
            return input::Rect{(r.x + area.x) * scale, (r.y + area.y) * scale, r.width * scale,
                               r.height * scale};
        };
        if (toolbar_) covers[input::Cover::Toolbar] = in_area(*toolbar_);
        if (facade->strip_exposed()) {
            covers[input::Cover::Strip] =
                input::Rect{0, 0, window->width() * scale, facade->strip_height() * scale};
        }
        if (transfers_card_ && app_.tabs().transfer_rows().rowCount() > 0 &&
            !facade->transfers_hidden()) {
            covers[input::Cover::Transfers] = in_area(*transfers_card_);
        }
        const Tab* shown =
            app_.tabs().selected() ? app_.tabs().tab_at(*app_.tabs().selected()) : nullptr;
        const bool save_prompt = shown != nullptr && shown->save_prompt.has_value();
        const SidebarPanel& sidebar = app_.sidebar();
        if (sidebar.settings_open() || sidebar.editor_open() || app_.update_card_shown ||
            save_prompt) {
            covers[input::Cover::Sheet] = whole;
        }
        if (facade->popup_open() || router.menu_open) covers[input::Cover::Popup] = whole;
    }
    router.covers = covers;
    if (router.over_picture && router.inside &&
        router.covered(router.pointer_x, router.pointer_y)) {
        router.over_picture = false;
        if (router.session_buttons == 0) router.give_up_keyboard();
        // A sheet or card over the pointer: the default cursor over it, and
        // the host's pointer drawn where it is.
        if (!app_.pointer_owned_by_session()) {
            app_.pointer().sync_cursor();
            app_.pointer().place_pointer();
        }
    }
}

void WindowArea::covers_changed() {
    const bool before = app_.pointer_owned_by_session();
    sync_cover();
    const bool after = app_.pointer_owned_by_session();
    if (after && !before) {
        QTimer::singleShot(0, [] {
            with_app([](App& app) {
                app.pointer().pointer_crossed();
                app.pointer().place_pointer();
            });
        });
    } else if (before && !after) {
        app_.pointer().sync_cursor();
        app_.pointer().place_pointer();
    }
}

void WindowArea::set_chrome(bool full_screen, float inset) {
    vellicast_ui::AppWindowFacade* facade = app_.facade();
    if (facade == nullptr || std::this_thread::get_id() != app_.ui_thread()) return;
    chrome_inset_ = inset;
    // Compared with what the window was last given, so that small steps
    // that add up still reach it.
    if (std::fabs(inset - chrome_inset_written_) >= 0.5f) {
        chrome_inset_written_ = inset;
        facade->set_chrome_inset(inset);
    }
    if (full_screen != facade->full_screen()) {
        logging::debug(kTarget, "window", logging::field("full_screen", full_screen));
        facade->set_full_screen(full_screen);
    }
}

void WindowArea::strip_changed() {
    if (vellicast_ui::AppWindowFacade* facade = app_.facade()) {
        logging::debug(kTarget, "tab strip", logging::field("down", facade->strip_exposed()));
    }
    covers_changed();
}

void WindowArea::toolbar_changed(float x, float y, float width, float height) {
    toolbar_ = input::Rect{x, y, width, height};
    covers_changed();
}

void WindowArea::transfers_rect(float x, float y, float width, float height) {
    transfers_card_ = input::Rect{x, y, width, height};
    covers_changed();
}

void WindowArea::transfers_closed() {
    transfers_card_.reset();
    covers_changed();
}

}  // namespace vellicast::app
