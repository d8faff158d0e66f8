// The remote pointer: the window's cursor over the picture (the host's
// shape while the session owns the pointer), the pointer drawn inside the
// picture while the local one is elsewhere, and the tabs' pointer images at
// the window's scale.
#pragma once

#include <QCursor>

#include <cstdint>
#include <optional>

#include "app/tabs.hpp"
#include "app/ui_link.hpp"
#include "app/window_geometry.hpp"
#include "input/router.hpp"
#include "session_core/session.hpp"
#include "vellicast_ui/records.hpp"

namespace vellicast::app {

class RemotePointer {
  public:
    // Reads the active tab and the router; keeps the tabs' pointer images;
    // writes the image and the drawn pointer into the window's state.
    RemotePointer(Tabs& tabs, const input::Router& router, const WindowGeometry& window);
    RemotePointer(const RemotePointer&) = delete;
    RemotePointer& operator=(const RemotePointer&) = delete;

    // The tab's session published a new cursor (or none).
    void cursor_changed(std::uint64_t tab, session_core::session::SharedCursor cursor);
    // The selected tab's pointer image into the window.
    void present_pointer_image();
    // Where the remote pointer is drawn while the native cursor is not the
    // host's shape.
    void place_pointer();
    // The window's cursor: the host's shape while the session owns the
    // pointer, else the default.
    void sync_cursor();
    // Right after the pointer entered the picture: the host's shape is set
    // anew on the next turn of the event loop.
    void pointer_crossed();
    // Rebuilds the pointer images for the window's scale factor.
    void rescale_pointers();
    // Takes the override cursor away (the App is going).
    void restore_cursor();
    // The remote shape is the window's cursor at the moment.
    bool remote_cursor_applied() const { return applied_cursor_.remote; }
    const vellicast_ui::PointerData& pointer_placed() const { return pointer_written_; }
    // For the cursor watchers, which report from the runtime's threads.
    UiLink<RemotePointer> link() { return lifetime_.link(*this); }

  private:
    Tabs& tabs_;
    const input::Router& router_;
    const WindowGeometry& window_;
    // The cursor last applied to the window: the host's shape (with its
    // cursor, none for the default arrow over the picture) or the default.
    struct AppliedCursor {
        bool remote = false;
        std::optional<QCursor> cursor;
    };
    AppliedCursor applied_cursor_;
    // An override cursor of ours is on the application's stack.
    bool cursor_overridden_ = false;
    vellicast_ui::PointerData pointer_written_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
