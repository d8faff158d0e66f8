// Files dragged between the desktop and a session, and the save card: the
// paths of a file drag over the window, the host's drag offered to a tab,
// and where the items of a drag out of a session are saved.
#pragma once

#include <QPointer>
#include <QQuickWindow>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_log.hpp"
#include "app/tabs.hpp"
#include "app/ui_link.hpp"
#include "app/window_area.hpp"
#include "app/window_geometry.hpp"
#include "input/qt_events.hpp"
#include "input/router.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast_ui {
class AppWindowFacade;
}

namespace vellicast::app {

// A drag of the host's data (no named items) out of the window.
struct LocalDrag {
    session_core::session::ClipboardContents contents;
    // PNG bytes.
    std::optional<std::vector<std::uint8_t>> image;
    // Window physical pixels.
    double x = 0;
    double y = 0;
};
// Starts a drag out of the window; false when it could not start.
using LocalDragStarter = std::function<bool(const LocalDrag&)>;
// Qt's drag of the data from the window (started from the event loop);
// `ended` is called when it is over.
bool start_data_drag(QQuickWindow* window, const LocalDrag& drag, std::function<void()> ended);

// The host's drag offered to a tab, until the next pointer move takes it.
struct PendingDrag {
    std::uint64_t tab = 0;
    vnc_engine::session::RemoteDrag drag;
};

// The names a download can land under: names that cannot be one file name
// are left out, each with a warning.
std::vector<std::string> savable_items(const std::vector<std::string>& names, std::uint64_t tab);

class Drags {
  public:
    // Sends the drag commands to the active tab's session and keeps the
    // tabs' save cards; follows the router's drag flags; the covers follow
    // the save card; the folder picker is the window's (none: no picker).
    // Unset starter: Qt's drag from the main window.
    Drags(Tabs& tabs, input::Router& router, const WindowGeometry& window,
          vellicast_ui::AppWindowFacade* picker, WindowArea& area, const DialogLog& dialogs,
          LocalDragStarter start_local_drag);
    Drags(const Drags&) = delete;
    Drags& operator=(const Drags&) = delete;

    // A file drag from outside over the window (positions in window physical
    // pixels; paths with Enter).
    void external_drag(input::ExternalDrag kind, std::optional<std::pair<double, double>> at,
                       const std::vector<std::string>& paths);
    // After each routed window event: the router's requests for a host drag.
    void take_drag_flags();
    // On each pointer move before routing: a drag the host offered becomes
    // the save card (named items) or a drag of its data.
    void start_pending_local_drag(double x, double y);
    // A drag out of the window ended.
    void local_drag_ended();
    // The tab's session offered a drag of the host's; the next pointer move
    // takes it.
    void offer(PendingDrag drag) { pending_drag_ = std::move(drag); }

    // Asks the tab's VNC session to download the items into the folder;
    // false when the session did not take the request.
    bool receive_files(std::uint64_t tab, const std::vector<std::string>& names,
                       const std::filesystem::path& folder);
    // Opens the folder picker for a tab's save card.
    void pick_folder(std::uint64_t tab);
    // The save card's answers, by the window's tab index.
    void save_files(int tab, bool choose_folder);
    void cancel_save(int tab);
    void save_prompt_closed(std::uint64_t tab);
    // The folder the user picked for the tab the picker was opened for.
    void folder_chosen(const std::filesystem::path& folder);

    // The paths of the file drag over the window, while it lasts.
    const std::vector<std::string>& dropped_paths() const { return dropped_paths_; }
    const std::optional<PendingDrag>& pending_drag() const { return pending_drag_; }

  private:
    // Hands the tab's save request to its session, or marks why not.
    void save_into(const Tab& tab, const std::filesystem::path& folder);

    Tabs& tabs_;
    input::Router& router_;
    const WindowGeometry& window_;
    QPointer<vellicast_ui::AppWindowFacade> picker_;
    WindowArea& area_;
    const DialogLog& dialogs_;
    LocalDragStarter start_local_drag_;
    std::vector<std::string> dropped_paths_;
    std::optional<PendingDrag> pending_drag_;
    bool in_external_drag_ = false;
    std::optional<std::filesystem::path> save_folder_;
    // The tab whose save card opened the folder picker.
    std::optional<std::uint64_t> picking_for_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
