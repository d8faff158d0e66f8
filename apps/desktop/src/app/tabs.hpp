// The session tabs: the open tabs in the order of the window's tab rows,
// the selection and the picture it shows, each tab's row made from its
// latest snapshot, the statistics and transfer rows of the active tab, and
// what the window asks of one tab. Tabs owns every tab's state: the other
// parts read a tab and change it through the methods here, which say what
// changes.
#pragma once

#include <QPointer>
#include <QStringListModel>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tab.hpp"
#include "app/ui_link.hpp"
#include "app/window_geometry.hpp"
#include "hosts/target.hpp"
#include "input/router.hpp"
#include "runtime/secret.hpp"
#include "vellicast_ui/models.hpp"
#include "vellicast_ui/window_state.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::gpu {
class Gpu;
}

namespace vellicast::app {

class Tabs {
  public:
    // What the tabs tell the parts that follow them (the App wires them;
    // any may be left unset).
    struct Hooks {
        // The window's cursor follows the active tab's session.
        std::function<void()> sync_cursor;
        // The active tab's pointer image goes into the window.
        std::function<void()> present_pointer_image;
        // The pointer drawn over the picture follows the active tab.
        std::function<void()> place_pointer;
        // What lies over the picture is recomputed ...
        std::function<void()> sync_cover;
        // ... and the cursor follows when the pointer changed hands.
        std::function<void()> covers_changed;
        // A tab came, went or changed its mark: the host list shows the marks.
        std::function<void()> marks_changed;
        // The host of a tab offered a drag out of the picture.
        std::function<void(std::uint64_t tab, const vnc_engine::session::RemoteDrag& drag)>
            drag_offered;
        // Reconnect on a failure card: a session to the tab's target, in a
        // new tab that takes this one's place.
        std::function<void(const hosts::Target& target, std::uint64_t replace)> reconnect;
    };

    // The router follows the active tab; the window's state shows the tabs
    // (none in some tests); the GPU draws their pictures (none: no picture).
    Tabs(input::Router& router, const WindowGeometry& window, std::shared_ptr<gpu::Gpu> gpu);
    Tabs(const Tabs&) = delete;
    Tabs& operator=(const Tabs&) = delete;

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // For jobs that report back to the tabs from other threads.
    UiLink<Tabs> link() { return lifetime_.link(*this); }

    // ---- opening and closing

    // The id the next tab takes (the first is 1; never reused in a run).
    std::uint64_t next_tab_id() const { return next_tab_id_; }
    std::uint64_t take_tab_id() { return next_tab_id_++; }
    // Puts a new tab into the list, in the place of the tab `replace` names
    // (which closes) or at the end, writes its row, selects it and tells
    // the marks.
    void add(std::unique_ptr<Tab> tab, std::optional<std::uint64_t> replace);
    void select_tab(std::optional<std::size_t> index);
    void close_tab(std::size_t index);
    // Ends every session (the window is about to close).
    void disconnect_all();

    // ---- what the sessions and the picture report

    // A snapshot a watcher posted for a tab.
    void apply_snapshot(std::uint64_t tab, TabSnapshot snapshot, bool choice_wanted);
    // The engine of a tab dropped its channels.
    void session_channels_closed(std::uint64_t tab);
    // The tab's mailbox woke the UI thread: its picture takes the news.
    void picture_woke(std::uint64_t id);
    // The media wake's UI-thread half: the tab's decoded media changed.
    void media_woke(std::uint64_t id);
    // What the tab's picture shows now (its picture reports it; tests place
    // a picture by hand); the row follows.
    void set_picture_state(std::size_t index, const PictureState& state);
    // The host's pointer shape of a tab, at the window's scale (none: the
    // host published no cursor).
    void set_pointer_image(std::uint64_t tab, std::optional<cursor::PointerImage> image);

    // ---- rows

    void update_row(std::size_t index);
    void sync_stats();
    void sync_transfers();

    // ---- what the window asks of a tab (by the window's tab index)

    void submit_sign_in(int tab, int method, const std::string& account,
                        runtime::SecretBuffer password, bool save);
    void answer_join_choice(int tab, const std::string& choice);
    void answer_certificate(int tab, bool accept);
    void cancel_prompt(int index, std::string_view prompt);
    void reconnect_tab(int tab);
    void set_display(int tab, int index);
    void set_quality(int tab, int index);
    void set_keyboard(int tab, int index);
    void set_curtain(int tab, bool on);
    void set_view_only(int tab, bool on);
    void cancel_transfer(int tab, int transfer);
    void send_ctrl_alt_del(int tab);

    // ---- what other parts change of a tab

    // A reconnect that did not start: the failure card's Reconnect works again.
    void reconnect_not_started(std::uint64_t tab);
    // The save card of a host's drag: shown with the items, or gone.
    void open_save_prompt(std::uint64_t tab, saving::SavePrompt prompt);
    void close_save_prompt(std::uint64_t tab);
    // The folder the save card names, and why the save did not start.
    void set_save_folder(std::uint64_t tab, const std::filesystem::path& folder);
    void set_save_error(std::uint64_t tab, saving::SaveError error);
    // The session area settled at this size (physical pixels): the tabs that
    // follow the window ask their hosts for it; a refused ask is made again
    // at the next settle.
    void follow_area(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent);

    // A command to the selected VNC session; dropped when there is none or
    // its channel does not take it.
    void send_vnc(vnc_engine::session::VncCommand command);
    // A command to a tab's VNC session; false when there is no such tab or
    // its channel does not take it.
    bool send_vnc_to(std::uint64_t tab, vnc_engine::session::VncCommand command);

    // ---- reads

    std::size_t tab_count() const { return tabs_.size(); }
    // The tab at an index; null outside the list.
    const Tab* tab_at(std::size_t index) const;
    const Tab* tab_by_id(std::uint64_t id) const;
    // The tab a window callback names; null for a negative or stale index.
    const Tab* tab_of(int index) const;
    // The selected tab; null for none.
    const Tab* selected_tab() const;
    std::optional<std::size_t> index_of(std::uint64_t id) const;
    // The first tab that shows the target, if any.
    std::optional<std::size_t> tab_for(const hosts::Target& target) const;
    std::optional<std::size_t> selected() const { return selected_; }
    vellicast_ui::TabDataModel& tab_rows() { return tab_rows_; }
    const vellicast_ui::TabDataModel& tab_rows() const { return tab_rows_; }
    vellicast_ui::TransferRowModel& transfer_rows() { return transfer_rows_; }
    const vellicast_ui::TransferRowModel& transfer_rows() const { return transfer_rows_; }
    QStringListModel& display_names() { return display_names_; }
    const vellicast_ui::StatsData& stats() const { return stats_; }

  private:
    Tab* find(std::uint64_t id);
    Tab* find_at(int index);
    void hide_picture(Tab& tab);
    void show_picture(Tab& tab);
    // Takes what the tab's picture did into the tab row's picture state;
    // rewrites the row when that changed.
    void note_picture(std::size_t index, picture::Frame frame);
    void release_router();
    vellicast_ui::WindowState* state() const { return window_.state(); }
    static void call(const std::function<void()>& hook) {
        if (hook) hook();
    }

    input::Router& router_;
    const WindowGeometry& window_;
    std::shared_ptr<gpu::Gpu> gpu_;
    Hooks hooks_;
    std::vector<std::unique_ptr<Tab>> tabs_;
    std::optional<std::size_t> selected_;
    std::uint64_t next_tab_id_ = 1;
    // The picture the window shows at the moment.
    QPointer<picture::Picture> shown_picture_;
    // The window's list models and statistics, set once on the window.
    vellicast_ui::TabDataModel tab_rows_;
    QStringListModel display_names_;
    vellicast_ui::TransferRowModel transfer_rows_;
    vellicast_ui::StatsData stats_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
