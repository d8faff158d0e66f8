// The remote pointer on the application's side: the pointer image of each
// tab, the window's cursor over the picture, the pointer drawn inside the
// picture while the local pointer is elsewhere, and the window events that
// move the pointer into or out of the picture.

#include "logging/log.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <cmath>

#include "app/pointer.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";

}  // namespace

RemotePointer::RemotePointer(Tabs& tabs, const input::Router& router, const WindowGeometry& window)
    : tabs_(tabs), router_(router), window_(window) {}

void RemotePointer::cursor_changed(std::uint64_t id, session_core::session::SharedCursor cursor) {
    if (tabs_.tab_by_id(id) == nullptr) return;
    const double scale = window_.on_ui_thread() ? window_.window_scale() : 1.0;
    std::optional<cursor::PointerImage> image;
    if (cursor) image = cursor::PointerImage::make(cursor, scale);
    logging::trace(kTarget, "remote pointer image", logging::field("id", id),
                   logging::field("image", image.has_value()));
    tabs_.set_pointer_image(id, std::move(image));
    const auto index = tabs_.index_of(id);
    if (tabs_.selected() && index && *tabs_.selected() == *index) {
        present_pointer_image();
        sync_cursor();
        place_pointer();
    }
}

void RemotePointer::present_pointer_image() {
    vellicast_ui::WindowState* state = window_.state();
    if (state == nullptr || !window_.on_ui_thread()) return;
    const Tab* tab = tabs_.selected_tab();
    state->set_pointer_image(tab != nullptr && tab->pointer ? tab->pointer->image : QImage());
}

void RemotePointer::place_pointer() {
    vellicast_ui::PointerData placed;
    const std::optional<std::size_t> selected = tabs_.selected();
    const Tab* tab = tabs_.selected_tab();
    const vellicast_ui::TabDataModel& rows = tabs_.tab_rows();
    // Drawn only while the window's cursor is not the host's shape.
    if (tab != nullptr && !router_.pointer_owned() && tab->pointer && tab->picture.shown &&
        tab->picture.pointer && *selected < static_cast<std::size_t>(rows.rowCount())) {
        const vellicast_ui::TabData& row = rows.row(static_cast<int>(*selected));
        if (row.live) {
            const auto at = tab->pointer->shape.drawn_at(
                row.picture_x, row.picture_y, row.picture_width, tab->picture.width,
                tab->picture.pointer->x, tab->picture.pointer->y, tab->picture.pointer_scale);
            if (at) {
                placed.x = at->x;
                placed.y = at->y;
                placed.width = at->width;
                placed.height = at->height;
                placed.visible = true;
            }
        }
    }
    if (placed == pointer_written_) return;
    pointer_written_ = placed;
    if (vellicast_ui::WindowState* state = window_.state()) state->set_pointer(placed);
}

void RemotePointer::sync_cursor() {
    AppliedCursor wanted;
    if (router_.pointer_owned()) {
        wanted.remote = true;
        const Tab* tab = tabs_.selected_tab();
        if (tab != nullptr && tab->pointer) wanted.cursor = tab->pointer->cursor;
    }
    const bool same =
        wanted.remote == applied_cursor_.remote &&
        (!wanted.remote || (!wanted.cursor && !applied_cursor_.cursor) ||
         (wanted.cursor && applied_cursor_.cursor && *wanted.cursor == *applied_cursor_.cursor));
    if (same) return;
    // Qt Quick sets the window's cursor from the item under the pointer, so
    // the host's shape goes on the application's override stack, one entry
    // of ours at most.
    if (wanted.remote) {
        const QCursor shape = wanted.cursor ? *wanted.cursor : QCursor(Qt::ArrowCursor);
        if (cursor_overridden_) {
            QGuiApplication::changeOverrideCursor(shape);
        } else {
            QGuiApplication::setOverrideCursor(shape);
            cursor_overridden_ = true;
        }
    } else {
        restore_cursor();
    }
    applied_cursor_ = std::move(wanted);
}

void RemotePointer::restore_cursor() {
    if (!cursor_overridden_) return;
    QGuiApplication::restoreOverrideCursor();
    cursor_overridden_ = false;
}

void RemotePointer::pointer_crossed() {
    QTimer::singleShot(0, [pointer = link()] {
        pointer.with([](RemotePointer& self) {
            if (!self.router_.pointer_owned()) return;
            // The window system may have put its own cursor up on entry:
            // what was applied is forgotten and the host's shape set anew.
            self.applied_cursor_ = AppliedCursor{};
            self.sync_cursor();
        });
    });
}

void RemotePointer::rescale_pointers() {
    const double scale = window_.window_scale();
    bool rebuilt = false;
    for (std::size_t i = 0; i < tabs_.tab_count(); ++i) {
        const Tab* tab = tabs_.tab_at(i);
        if (!tab->pointer || std::fabs(tab->pointer->scale - scale) < 0.001) continue;
        tabs_.set_pointer_image(tab->id, cursor::PointerImage::make(tab->pointer->source, scale));
        rebuilt = true;
    }
    if (!rebuilt) return;
    logging::debug(kTarget, "remote pointer images rebuilt for the window's scale",
                   logging::field("scale", scale));
    present_pointer_image();
    sync_cursor();
    place_pointer();
}

}  // namespace vellicast::app
