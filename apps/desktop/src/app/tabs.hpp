// The session tabs as one part of the App: the open tabs in the order of the
// window's tab rows, the selection and the picture it shows, each tab's row
// made from its latest snapshot, the statistics and transfer rows of the
// active tab, and the window callbacks that act on one tab.
#pragma once

#include <QPointer>
#include <QStringListModel>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tab.hpp"
#include "hosts/target.hpp"
#include "runtime/secret.hpp"
#include "vellicast_ui/models.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::app {

class App;

class Tabs {
  public:
    explicit Tabs(App& app);
    Tabs(const Tabs&) = delete;
    Tabs& operator=(const Tabs&) = delete;

    // ---- opening and closing

    // The id the next tab takes (the first is 1; never reused in a run).
    std::uint64_t next_tab_id() const { return next_tab_id_; }
    std::uint64_t take_tab_id() { return next_tab_id_++; }
    // Puts a new tab into the list, in the place of the tab `replace` names
    // (which closes) or at the end, writes its row and selects it.
    void add(std::unique_ptr<Tab> tab, std::optional<std::uint64_t> replace);
    void select_tab(std::optional<std::size_t> index);
    void close_tab(std::size_t index);
    // Ends every session (the window is about to close).
    void disconnect_all();

    // ---- snapshots and rows

    // A snapshot a watcher posted for a tab.
    void apply_snapshot(std::uint64_t tab, TabSnapshot snapshot, bool choice_wanted);
    // The engine of a tab dropped its channels.
    void session_channels_closed(std::uint64_t tab);
    void update_row(std::size_t index);
    void sync_stats();
    void sync_transfers();
    // The tab's mailbox woke the UI thread: its picture takes the news.
    void picture_woke(std::uint64_t id);
    // The media wake's UI-thread half: the tab's decoded media changed.
    void media_woke(std::uint64_t id);

    // ---- window callbacks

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

    // A command to the selected VNC session; dropped when there is none or
    // its channel does not take it.
    void send_vnc(vnc_engine::session::VncCommand command);

    // ---- reads

    std::size_t tab_count() const { return tabs_.size(); }
    // The tab at an index; null outside the list.
    Tab* tab_at(std::size_t index);
    const Tab* tab_at(std::size_t index) const;
    Tab* tab_by_id(std::uint64_t id);
    // The tab a window callback names; null for a negative or stale index.
    Tab* tab_of(int index);
    std::optional<std::size_t> index_of(std::uint64_t id) const;
    // The first tab that shows the target, if any.
    std::optional<std::size_t> tab_for(const hosts::Target& target) const;
    std::optional<std::size_t> selected() const { return selected_; }
    vellicast_ui::TabDataModel& tab_rows() { return tab_rows_; }
    vellicast_ui::TransferRowModel& transfer_rows() { return transfer_rows_; }
    QStringListModel& display_names() { return display_names_; }
    const vellicast_ui::StatsData& stats() const { return stats_; }

  private:
    void hide_picture(Tab& tab);
    void show_picture(Tab& tab);
    // Takes what the tab's picture did into the tab row's picture state;
    // rewrites the row when that changed.
    void note_picture(std::size_t index, picture::Frame frame);
    void release_router();

    App& app_;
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
};

}  // namespace vellicast::app
