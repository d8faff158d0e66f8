/*
 * Keeps what the window's layout means for the sessions, the router and the settings file. Size
 * changes restart a timer, and when it fires the current area is measured, rounded and sent to the
 * tabs. Changes to the toolbar, strip, transfers card or sheets are stored and then rebuild the
 * router's covers as a whole, after which the cursor is brought into line with whoever owns the
 * pointer. Sidebar changes are kept under a mutex and written by a job on the runtime's pool,
 * which shares only the shell state with this object.
 */
#include "logging/log.hpp"

#include "app/window_area.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";
constexpr std::uint32_t kMinSide = 200;
constexpr std::uint32_t kMaxSide = 8192;

}  // namespace

// The limits are even themselves, so clamping after the bit is cleared cannot make the width odd
// again. For example, 1281 x 1081 becomes 1280 x 1081, and 150 x 9000 becomes 200 x 8192.
AreaSize settled_area_size(std::uint32_t width_px, std::uint32_t height_px) noexcept {
    const std::uint32_t even = width_px & ~std::uint32_t{1};
    return AreaSize{std::clamp(even, kMinSide, kMaxSide),
                    std::clamp(height_px, kMinSide, kMaxSide)};
}

WindowArea::WindowArea(Tabs& tabs, input::Router& router, const WindowGeometry& window,
                       RemotePointer& pointer, runtime::Runtime* runtime,
                       std::filesystem::path data_folder, shell_settings::ShellSettings shell)
    : tabs_(tabs),
      router_(router),
      window_(window),
      pointer_(pointer),
      runtime_(runtime),
      data_folder_(std::move(data_folder)),
      shell_(std::make_shared<SharedShell>()) {
    // No lock is needed yet: no save job exists that could share the state.
    shell_->value = std::move(shell);
    resize_timer_.setSingleShot(true);
    resize_timer_.setInterval(static_cast<int>(kAreaDebounce.count()));
    // The timer is the area's own: the connection goes with it.
    QObject::connect(&resize_timer_, &QTimer::timeout, &resize_timer_, [this] { area_settled(); });
}

// Returns a copy made under the lock, so the caller holds no reference into the shared state.
shell_settings::ShellSettings WindowArea::shell_settings() const {
    std::lock_guard lock(shell_->mutex);
    return shell_->value;
}

void WindowArea::area_resized() {
    if (const auto selected = tabs_.selected()) tabs_.update_row(*selected);
    // Every call moves the deadline: only the last size of a burst is sent.
    resize_timer_.start();
}

// Measures when the timer fires, not when the change came in. If the area is not known, nothing is
// sent and settled_area_ keeps its last value until another resize starts the timer.
void WindowArea::area_settled() {
    const AreaInPixels area = window_.area_in_pixels();
    if (!area.known) return;
    settle_area(QSize(static_cast<int>(area.width), static_cast<int>(area.height)),
                area.scale_percent);
}

void WindowArea::settle_area(QSize area_px, std::uint16_t scale_percent) {
    // Must come before the casts: a width of -1 would turn into a huge unsigned number and be
    // clamped to 8192 instead of being ignored.
    if (area_px.width() <= 0 || area_px.height() <= 0) return;
    const AreaSize size = settled_area_size(static_cast<std::uint32_t>(area_px.width()),
                                            static_cast<std::uint32_t>(area_px.height()));
    settled_area_ = size;
    tabs_.follow_area(size.width, size.height, scale_percent);
}

void WindowArea::sidebar_changed(bool visible, double width) {
    std::uint64_t generation = 0;
    shell_settings::ShellSettings stored;
    {
        std::lock_guard lock(shell_->mutex);
        shell_->value = shell_settings::normalized(visible, static_cast<float>(width));
        stored = shell_->value;
        // Raised under the same lock as the value, so a generation always names one exact state.
        // The first change gets 1, which is above the initial written_generation of 0.
        generation = ++shell_->generation;
    }
    logging::debug(kTarget, "sidebar", logging::field("open", stored.sidebar_open),
                   logging::field("width", static_cast<double>(stored.sidebar_width)));
    // Without a runtime the new state still holds for this run and shell_settings() returns it.
    if (runtime_ == nullptr) return;
    // Captures the shared state and a copy of the folder, not this, so a job still queued can run
    // after the area is gone.
    auto job = [shell = shell_, folder = data_folder_, generation] {
        // Jobs may run in any order on the pool: a job whose value is older
        // than one already written leaves the file alone. The UI thread never
        // waits for a write, only for the copy.
        std::lock_guard write_lock(shell->write_mutex);
        if (generation <= shell->written_generation) return;
        std::string bytes;
        std::uint64_t current = 0;
        {
            // Takes the newest value, not the one this job was queued for. If changes 1 and 2 are
            // both made before job 1 runs, it writes the second state and records 2, and job 2
            // then finds 2 <= 2 and returns. The lock order is write_mutex, then mutex; keep it
            // that way.
            std::lock_guard lock(shell->mutex);
            bytes = shell_settings::serialize(shell->value);
            current = shell->generation;
        }
        auto written = shell_settings::write_atomically(folder / shell_settings::kFileName, bytes);
        if (!written) {
            logging::warn(kTarget, fmt::format("the sidebar state could not be saved: {}",
                                               written.error().text));
            // written_generation stays as it was, so a job still waiting is not skipped and writes
            // the state itself.
            return;
        }
        shell->written_generation = current;
    };
    runtime_->post_blocking(std::move(job));
}

// Each sheet has its own flag, so hiding one leaves the window covered while another is still
// shown.
void WindowArea::set_sheet(Sheet sheet, bool shown) {
    switch (sheet) {
        case Sheet::Settings:
            settings_shown_ = shown;
            break;
        case Sheet::Editor:
            editor_shown_ = shown;
            break;
        case Sheet::UpdateCard:
            update_card_shown_ = shown;
            break;
    }
    sync_cover();
}

// Builds the covers from nothing each time, so a rectangle that no longer applies drops out by
// itself. Without a window or its state, or off the UI thread, the router is given the default
// covers.
void WindowArea::sync_cover() {
    input::Router& router = router_;
    input::Covers covers{};
    const vellicast_ui::WindowState* state = window_.state();
    QQuickWindow* window = window_.window();
    if (state != nullptr && window != nullptr && window_.on_ui_thread()) {
        const double scale = window_.window_scale();
        const input::Rect area = window_.area_rect();
        const input::Rect whole{0, 0, window->width() * scale, window->height() * scale};
        // Moves a rectangle from the area's logical pixels to the window's physical ones. With a
        // scale of 1.5 and the area at (200, 40), a 300 x 40 rectangle at (10, 0) becomes 450 x 60
        // at (315, 60).
        auto in_area = [&](const input::Rect& r) {
            return input::Rect{(r.x + area.x) * scale, (r.y + area.y) * scale, r.width * scale,
                               r.height * scale};
        };
        if (toolbar_) covers[input::Cover::Toolbar] = in_area(*toolbar_);
        if (state->strip_exposed()) {
            covers[input::Cover::Strip] =
                input::Rect{0, 0, window->width() * scale, state->strip_height() * scale};
        }
        // The card's last rectangle is kept while it is hidden or has no rows, so both are checked
        // before it counts as a cover.
        if (transfers_card_ && tabs_.transfer_rows().rowCount() > 0 && !state->transfers_hidden()) {
            covers[input::Cover::Transfers] = in_area(*transfers_card_);
        }
        // The save prompt belongs to the selected tab, so selecting another tab can change this
        // cover.
        const Tab* shown = tabs_.selected_tab();
        const bool save_prompt = shown != nullptr && shown->save_prompt.has_value();
        if (settings_shown_ || editor_shown_ || update_card_shown_ || save_prompt) {
            covers[input::Cover::Sheet] = whole;
        }
        if (state->popup_open() || router.menu_open) covers[input::Cover::Popup] = whole;
    }
    // Stored before the test below, which asks the router whether the pointer is now covered.
    router.covers = covers;
    // Handles only a pointer that has just become covered; over_picture is never set back to true
    // here.
    if (router.over_picture && router.inside &&
        router.covered(router.pointer_x, router.pointer_y)) {
        router.over_picture = false;
        // While session_buttons is not zero, the keyboard is not given up.
        if (router.session_buttons == 0) router.give_up_keyboard();
        // A sheet or card over the pointer: the default cursor over it, and
        // the host's pointer drawn where it is.
        if (!router.pointer_owned()) {
            pointer_.sync_cursor();
            pointer_.place_pointer();
        }
    }
}

void WindowArea::covers_changed() {
    // Read before sync_cover, which can itself change the answer.
    const bool before = router_.pointer_owned();
    sync_cover();
    const bool after = router_.pointer_owned();
    if (after && !before) {
        // Gaining the pointer is handled on a later turn of the event loop, through the lifetime
        // link and not a bare this, since the area may be gone by then. Losing it is handled at
        // once.
        QTimer::singleShot(0, [area = lifetime_.link(*this)] {
            area.with([](WindowArea& self) {
                self.pointer_.pointer_crossed();
                self.pointer_.place_pointer();
            });
        });
    } else if (before && !after) {
        pointer_.sync_cursor();
        pointer_.place_pointer();
    }
}

void WindowArea::set_chrome(bool full_screen, float inset) {
    vellicast_ui::WindowState* state = window_.state();
    if (state == nullptr || !window_.on_ui_thread()) return;
    chrome_inset_ = inset;
    // Compared with what the window was last given, so that small steps
    // that add up still reach it.
    if (std::fabs(inset - chrome_inset_written_) >= 0.5f) {
        // Insets of 0, 0.3 and 0.6 write once, at 0.6; compared step by step, neither change would
        // reach 0.5.
        chrome_inset_written_ = inset;
        state->set_chrome_inset(inset);
    }
    if (full_screen != state->full_screen()) {
        logging::debug(kTarget, "window", logging::field("full_screen", full_screen));
        state->set_full_screen(full_screen);
    }
}

void WindowArea::strip_changed() {
    if (const vellicast_ui::WindowState* state = window_.state()) {
        logging::debug(kTarget, "tab strip", logging::field("down", state->strip_exposed()));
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
    // Without the reset, the old rectangle could cover the picture again as soon as rows reappear.
    transfers_card_.reset();
    covers_changed();
}

}  // namespace vellicast::app
