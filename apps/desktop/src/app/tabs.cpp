// Which tab is shown, closing tabs, ending every session at quit, and the
// rectangles of the window that lie over the picture.

#include "logging/log.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/pointer.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"
#include "vellicast_ui/app_window.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

int index_for_ui(std::optional<std::size_t> index) {
    if (!index || *index > 2147483647u) return -1;
    return static_cast<int>(*index);
}

}  // namespace

namespace {

// Posts the tab's id to the UI thread when its mailbox has something new;
// the mailbox calls it at most once per drain, from the engine's thread.
class PictureWake final : public framebuffer::SurfaceWake {
  public:
    explicit PictureWake(std::uint64_t tab) : tab_(tab) {}
    void wake() override {
        const std::uint64_t tab = tab_;
        (void)post([tab](App& app) { app.picture_woke(tab); });
    }

  private:
    std::uint64_t tab_;
};

}  // namespace

void App::hide_picture(Tab& tab) {
    // Only the active tab's picture is shown; what it drew goes with it.
    tab.picture.visible = false;
    tab.picture.shown = false;
    if (!tab.view) return;
    tab.view->hide();
    if (shown_picture_ == tab.view.get()) {
        shown_picture_ = nullptr;
        if (vellicast_ui::AppWindowFacade* facade = facade_.data()) facade->set_picture(nullptr);
    }
}

void App::show_picture(Tab& tab) {
    tab.picture.visible = true;
    if (!tab.view || !gpu_) return;
    if (auto shown = tab.view->show(*gpu_, std::make_shared<PictureWake>(tab.id)); !shown) {
        logging::warn(kTarget, fmt::format("the picture could not be shown: {}", shown.error()),
                      logging::field("endpoint", tab.address));
    }
    shown_picture_ = tab.view.get();
    if (vellicast_ui::AppWindowFacade* facade = facade_.data()) facade->set_picture(tab.view.get());
    if (const auto index = index_of(tab.id)) note_picture(*index, tab.view->render(*gpu_));
}

void App::picture_woke(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index || !gpu_) return;
    Tab& tab = *tabs_[*index];
    if (!tab.view || !tab.picture.visible) return;
    auto update = tab.view->take_updates(*gpu_);
    if (!update) {
        logging::warn(kTarget,
                      fmt::format("the picture could not follow the session: {}", update.error()),
                      logging::field("endpoint", tab.address));
        note_picture(*index, picture::Frame::Idle);
        return;
    }
    picture::Frame frame = picture::Frame::Idle;
    if (*update == picture::Update::Damage || *update == picture::Update::Replaced) {
        frame = tab.view->render(*gpu_);
    }
    note_picture(*index, frame);
}

void App::media_woke(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index || !gpu_) return;
    Tab& tab = *tabs_[*index];
    // A hidden tab's store keeps its scene; `show_picture` draws it.
    if (!tab.view || !tab.media || !tab.picture.visible) return;
    note_picture(*index, tab.view->render(*gpu_));
}

void App::note_picture(std::size_t index, picture::Frame frame) {
    if (index >= tabs_.size()) return;
    Tab& tab = *tabs_[index];
    if (!tab.view) return;
    PictureState next = tab.picture;
    // Decoded media, while shown, stands in for the framebuffer.
    const auto canvas = tab.view->media_canvas();
    next.media = canvas.has_value();
    if (const auto size = canvas ? canvas : tab.view->display_size()) {
        next.width = size->width;
        next.height = size->height;
        if (frame != picture::Frame::Idle) next.shown = true;
    } else {
        // No display (a size the device cannot hold): nothing is shown.
        next.shown = false;
    }
    // The pointer follows the picture drawn, which media may stand in for.
    const auto pointer = tab.view->shown_pointer();
    next.pointer = pointer ? std::optional(pointer->at) : std::nullopt;
    next.pointer_scale = pointer ? pointer->image_scale : 1.0;
    const bool changed = next.media != tab.picture.media || next.shown != tab.picture.shown ||
                         next.width != tab.picture.width || next.height != tab.picture.height;
    const bool pointer_moved =
        next.pointer != tab.picture.pointer || next.pointer_scale != tab.picture.pointer_scale;
    tab.picture = next;
    if (changed) update_row(index);
    // The host's pointer drawn over the picture follows what the host reported.
    if ((changed || pointer_moved) && selected_ && *selected_ == index) pointer_->place_pointer();
}

bool App::pointer_owned_by_session() const {
    return router_.geometry && (router_.over_picture || router_.session_buttons != 0);
}

void App::release_router() {
    // No session: the keyboard and the pointer go back to the UI.
    router_.set_session(std::nullopt, false);
}

void App::select_tab(std::optional<std::size_t> index) {
    const bool valid = index && *index < tabs_.size();
    if (selected_) {
        if (valid && *index == *selected_) return;
        const std::size_t old = *selected_;
        if (old < tabs_.size()) {
            hide_picture(*tabs_[old]);
            update_row(old);
        }
        selected_ = valid ? index : std::nullopt;
    } else {
        if (!valid) return;
        selected_ = index;
    }
    if (selected_) {
        const Tab& tab = *tabs_[*selected_];
        router_.set_session(tab.surface.input, tab.view_only);
    } else {
        router_.set_session(std::nullopt, false);
    }
    sync_transfers();
    sync_stats();
    pointer_->sync_cursor();
    if (vellicast_ui::AppWindowFacade* facade = facade_.data()) {
        facade->set_current_tab(index_for_ui(selected_));
    }
    pointer_->present_pointer_image();
    if (selected_) {
        show_picture(*tabs_[*selected_]);
        update_row(*selected_);
        if (QQuickWindow* window = window_.data()) window->requestUpdate();
    }
    pointer_->place_pointer();
}

void App::close_tab(std::size_t index) {
    if (selected_ && *selected_ == index) {
        release_router();
        pointer_->sync_cursor();
    }
    if (index >= tabs_.size()) return;
    std::unique_ptr<Tab> tab = std::move(tabs_[index]);
    tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
    hide_picture(*tab);
    // The session ends on its own: asked to disconnect, and cancelled in
    // case it cannot read its commands. Nothing here waits for it.
    (void)tab->session.try_disconnect();
    tab->session.cancel();
    logging::info(kTarget, "tab closed", logging::field("id", tab->id),
                  logging::field("endpoint", tab->address));
    tab.reset();
    tab_rows_.remove_row(static_cast<int>(index));

    if (selected_) {
        if (*selected_ == index) {
            selected_.reset();
            pointer_->present_pointer_image();
            pointer_->place_pointer();
            if (!tabs_.empty()) {
                select_tab(std::min(index, tabs_.size() - 1));
            } else {
                // The statistics and transfer rows keep their last values;
                // without a tab the session area shows neither.
                if (vellicast_ui::AppWindowFacade* facade = facade_.data()) {
                    facade->set_current_tab(-1);
                }
            }
        } else if (index < *selected_) {
            --*selected_;
            if (vellicast_ui::AppWindowFacade* facade = facade_.data()) {
                facade->set_current_tab(index_for_ui(selected_));
            }
        }
    }
    sidebar_->refresh_hosts();
}

void App::disconnect_all() {
    release_router();
    pointer_->sync_cursor();
    std::vector<std::unique_ptr<Tab>> tabs = std::move(tabs_);
    tabs_.clear();
    for (auto& tab : tabs) {
        hide_picture(*tab);
        (void)tab->session.try_disconnect();
        tab->session.cancel();
        tab.reset();
    }
    selected_.reset();
}

void App::log_dialog(std::string_view dialog, bool open, bool over_picture, bool grabbed) const {
    if (!logging::enabled(logging::Level::Debug, kTarget)) return;
    logging::debug(kTarget, "dialog changed", logging::field("dialog", dialog),
                   logging::field("open", open), logging::field("tabs", tabs_.size()),
                   logging::field("current", selected_ ? static_cast<long long>(*selected_) : -1),
                   logging::field("over_picture", over_picture), logging::field("grabbed", grabbed),
                   logging::field("grabbed_after", router_.session_buttons != 0));
}

}  // namespace vellicast::app
