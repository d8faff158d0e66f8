// Which tab is shown and the picture it shows, adding and closing tabs, and
// ending every session at quit.

#include "logging/log.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/tabs.hpp"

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
        (void)post([tab](App& app) { app.tabs().picture_woke(tab); });
    }

  private:
    std::uint64_t tab_;
};

}  // namespace

Tabs::Tabs(App& app) : app_(app) {}

void Tabs::hide_picture(Tab& tab) {
    // Only the active tab's picture is shown; what it drew goes with it.
    tab.picture.visible = false;
    tab.picture.shown = false;
    if (!tab.view) return;
    tab.view->hide();
    if (shown_picture_ == tab.view.get()) {
        shown_picture_ = nullptr;
        if (vellicast_ui::AppWindowFacade* facade = app_.facade()) facade->set_picture(nullptr);
    }
}

void Tabs::show_picture(Tab& tab) {
    tab.picture.visible = true;
    if (!tab.view || !app_.gpu()) return;
    if (auto shown = tab.view->show(*app_.gpu(), std::make_shared<PictureWake>(tab.id)); !shown) {
        logging::warn(kTarget, fmt::format("the picture could not be shown: {}", shown.error()),
                      logging::field("endpoint", tab.address));
    }
    shown_picture_ = tab.view.get();
    if (vellicast_ui::AppWindowFacade* facade = app_.facade()) facade->set_picture(tab.view.get());
    if (const auto index = index_of(tab.id)) note_picture(*index, tab.view->render(*app_.gpu()));
}

void Tabs::picture_woke(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index || !app_.gpu()) return;
    Tab& tab = *tabs_[*index];
    if (!tab.view || !tab.picture.visible) return;
    auto update = tab.view->take_updates(*app_.gpu());
    if (!update) {
        logging::warn(kTarget,
                      fmt::format("the picture could not follow the session: {}", update.error()),
                      logging::field("endpoint", tab.address));
        note_picture(*index, picture::Frame::Idle);
        return;
    }
    picture::Frame frame = picture::Frame::Idle;
    if (*update == picture::Update::Damage || *update == picture::Update::Replaced) {
        frame = tab.view->render(*app_.gpu());
    }
    note_picture(*index, frame);
}

void Tabs::media_woke(std::uint64_t id) {
    const auto index = index_of(id);
    if (!index || !app_.gpu()) return;
    Tab& tab = *tabs_[*index];
    // A hidden tab's store keeps its scene; `show_picture` draws it.
    if (!tab.view || !tab.media || !tab.picture.visible) return;
    note_picture(*index, tab.view->render(*app_.gpu()));
}

void Tabs::note_picture(std::size_t index, picture::Frame frame) {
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
    if ((changed || pointer_moved) && selected_ && *selected_ == index)
        app_.pointer().place_pointer();
}

void Tabs::release_router() {
    // No session: the keyboard and the pointer go back to the UI.
    app_.router().set_session(std::nullopt, false);
}

void Tabs::add(std::unique_ptr<Tab> tab, std::optional<std::uint64_t> replace) {
    std::size_t index = tabs_.size();
    if (replace) {
        if (const auto old = index_of(*replace)) {
            close_tab(*old);
            index = std::min(*old, tabs_.size());
        }
    }
    tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(index), std::move(tab));
    tab_rows_.insert_row(static_cast<int>(index), vellicast_ui::TabData{});
    if (selected_ && *selected_ >= index) ++*selected_;

    update_row(index);
    select_tab(index);
}

void Tabs::select_tab(std::optional<std::size_t> index) {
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
        app_.router().set_session(tab.surface.input, tab.view_only);
    } else {
        app_.router().set_session(std::nullopt, false);
    }
    sync_transfers();
    sync_stats();
    app_.pointer().sync_cursor();
    if (vellicast_ui::AppWindowFacade* facade = app_.facade()) {
        facade->set_current_tab(index_for_ui(selected_));
    }
    app_.pointer().present_pointer_image();
    if (selected_) {
        show_picture(*tabs_[*selected_]);
        update_row(*selected_);
        if (QQuickWindow* window = app_.window()) window->requestUpdate();
    }
    app_.pointer().place_pointer();
}

void Tabs::close_tab(std::size_t index) {
    if (selected_ && *selected_ == index) {
        release_router();
        app_.pointer().sync_cursor();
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
            app_.pointer().present_pointer_image();
            app_.pointer().place_pointer();
            if (!tabs_.empty()) {
                select_tab(std::min(index, tabs_.size() - 1));
            } else {
                // The statistics and transfer rows keep their last values;
                // without a tab the session area shows neither.
                if (vellicast_ui::AppWindowFacade* facade = app_.facade()) {
                    facade->set_current_tab(-1);
                }
            }
        } else if (index < *selected_) {
            --*selected_;
            if (vellicast_ui::AppWindowFacade* facade = app_.facade()) {
                facade->set_current_tab(index_for_ui(selected_));
            }
        }
    }
    app_.sidebar().refresh_hosts();
}

void Tabs::disconnect_all() {
    release_router();
    app_.pointer().sync_cursor();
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

std::optional<std::size_t> Tabs::tab_for(const hosts::Target& target) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        const Tab& tab = *tabs_[i];
        if (const auto* saved = std::get_if<hosts::ProfileTarget>(&target)) {
            if (tab.profile_id && tab.profile_id->text() == saved->id) return i;
        } else if (tab.address == std::get<hosts::EndpointTarget>(target).endpoint) {
            return i;
        }
    }
    return std::nullopt;
}

void Tabs::send_vnc(vnc_engine::session::VncCommand command) {
    if (!selected_ || *selected_ >= tabs_.size()) return;
    (void)tabs_[*selected_]->session.try_vnc(std::move(command));
}

void Tabs::session_channels_closed(std::uint64_t tab) {
    if (const auto index = index_of(tab)) close_tab(*index);
}

Tab* Tabs::tab_at(std::size_t index) {
    return index < tabs_.size() ? tabs_[index].get() : nullptr;
}

const Tab* Tabs::tab_at(std::size_t index) const {
    return index < tabs_.size() ? tabs_[index].get() : nullptr;
}

Tab* Tabs::tab_of(int index) {
    return index < 0 ? nullptr : tab_at(static_cast<std::size_t>(index));
}

Tab* Tabs::tab_by_id(std::uint64_t id) {
    const auto index = index_of(id);
    return index ? tabs_[*index].get() : nullptr;
}

std::optional<std::size_t> Tabs::index_of(std::uint64_t id) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i]->id == id) return i;
    }
    return std::nullopt;
}

}  // namespace vellicast::app
