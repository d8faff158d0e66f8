/*
 * Holds what the window's interface shows as values that announce their own changes: a setter
 * returns early on an equal value, otherwise stores it and then emits, so listeners read the new
 * value and bindings that write back the same value do not loop. The tab and display models are
 * watched as well, and the current row and the display names are cached copies rebuilt when those
 * models signal. Sidebar and title bar values also leave in combined signals, which are sent by
 * the report methods and not by the setters.
 */
#include "vellicast_ui/window_state.hpp"

namespace vellicast_ui {

WindowState::WindowState(QObject* parent) : QObject(parent) {}

// Moves the watch from the old model to the new one, then rereads the rows. Null is accepted and
// leaves a count of 0 and a default row.
void WindowState::set_tabs(RecordListModelBase* value) {
    if (tabs_ == value) return;
    // The old connections must go first, or a replaced model that lives on would keep triggering
    // rereads.
    for (const auto& c : tabs_watch_) disconnect(c);
    tabs_watch_.clear();
    tabs_ = value;
    if (value != nullptr) {
        auto changed = [this] { tabs_changed(); };
        tabs_watch_ = {
            connect(value, &QAbstractItemModel::dataChanged, this, changed),
            connect(value, &QAbstractItemModel::rowsInserted, this, changed),
            connect(value, &QAbstractItemModel::rowsRemoved, this, changed),
            connect(value, &QAbstractItemModel::rowsMoved, this, changed),
            connect(value, &QAbstractItemModel::modelReset, this, changed),
            connect(value, &QAbstractItemModel::layoutChanged, this, changed),
            connect(value, &QObject::destroyed, this, changed),
        };
    }
    // Listeners to this signal already get the new model's count, which is read live, but
    // current_row() still returns the old row until tabs_changed() has run.
    emit tabsChanged();
    tabs_changed();
}

// The index is stored without a range check. One past the rows shows a default row, and the real
// row appears once the model has grown far enough to signal it.
void WindowState::set_current_tab(int value) {
    if (current_tab_ == value) return;
    current_tab_ = value;
    emit current_tabChanged();
    tabs_changed();
}

int WindowState::tab_count() const {
    return tabs_ != nullptr ? tabs_->rowCount() : 0;
}

// Returns the copy made by the last tabs_changed(), not a fresh read of the model.
TabData WindowState::current_row() const {
    return current_row_;
}

// Every change of the rows may change the count and the shown row; each
// notifies only when it did change.
void WindowState::tabs_changed() {
    // The count is read live and no old value is kept to compare with, so this goes out on each
    // call, also when only the current index moved.
    emit tab_countChanged();
    TabData row;
    // With three rows, index 2 is read from the model, while -1 and 3 leave the default row.
    if (tabs_ != nullptr && current_tab_ >= 0 && current_tab_ < tabs_->rowCount()) {
        row = tabs_->get(current_tab_).value<TabData>();
    }
    // A change in some other row ends here, so listeners are not woken for a tab that is not
    // shown.
    if (row == current_row_) return;
    current_row_ = row;
    emit current_rowChanged();
}

// Works like set_tabs(), with the list of names as the cached value instead of a row.
void WindowState::set_displays(QAbstractItemModel* value) {
    if (displays_ == value) return;
    for (const auto& c : displays_watch_) disconnect(c);
    displays_watch_.clear();
    displays_ = value;
    if (value != nullptr) {
        auto changed = [this] { read_display_names(); };
        displays_watch_ = {
            connect(value, &QAbstractItemModel::dataChanged, this, changed),
            connect(value, &QAbstractItemModel::rowsInserted, this, changed),
            connect(value, &QAbstractItemModel::rowsRemoved, this, changed),
            connect(value, &QAbstractItemModel::modelReset, this, changed),
            connect(value, &QAbstractItemModel::layoutChanged, this, changed),
            connect(value, &QObject::destroyed, this, changed),
        };
    }
    emit displaysChanged();
    read_display_names();
}

// Rebuilds the whole list from the display role of column 0, in row order, whichever row changed.
// Without a model the list becomes empty.
void WindowState::read_display_names() {
    QStringList names;
    if (displays_ != nullptr) {
        const int n = displays_->rowCount();
        for (int i = 0; i < n; ++i) names << displays_->data(displays_->index(i, 0)).toString();
    }
    // Model signals that leave the names and their order alone, such as a change in another role,
    // stop here.
    if (names == display_names_) return;
    display_names_ = names;
    emit display_namesChanged();
}

// Only the pointer is compared, so changes inside the object emit nothing here.
void WindowState::set_transfers(QObject* value) {
    if (transfers_ == value) return;
    transfers_ = value;
    emit transfersChanged();
}
void WindowState::set_picture(QObject* value) {
    if (picture_ == value) return;
    picture_ = value;
    emit pictureChanged();
}
void WindowState::set_pointer(const PointerData& value) {
    if (pointer_ == value) return;
    pointer_ = value;
    emit pointerChanged();
}
// QImage compares contents, so an equal picture in a new image object does not emit.
void WindowState::set_pointer_image(const QImage& value) {
    if (pointer_image_ == value) return;
    pointer_image_ = value;
    emit pointer_imageChanged();
}
void WindowState::set_stats(const StatsData& value) {
    if (stats_ == value) return;
    stats_ = value;
    emit statsChanged();
}
// Does not send sidebar_changed; callers that want it sent go through toggle_sidebar() or
// show_and_search().
void WindowState::set_sidebar_visible(bool value) {
    if (sidebar_visible_ == value) return;
    sidebar_visible_ = value;
    emit sidebar_visibleChanged();
}
// Stored as given: the minimum and maximum widths are separate values and are not applied here.
// The comparison is exact, so the smallest difference emits.
void WindowState::set_sidebar_width(qreal value) {
    if (sidebar_width_ == value) return;
    sidebar_width_ = value;
    emit sidebar_widthChanged();
}
void WindowState::set_sidebar_min_width(qreal value) {
    if (sidebar_min_width_ == value) return;
    sidebar_min_width_ = value;
    emit sidebar_min_widthChanged();
}
void WindowState::set_sidebar_max_width(qreal value) {
    if (sidebar_max_width_ == value) return;
    sidebar_max_width_ = value;
    emit sidebar_max_widthChanged();
}
void WindowState::set_full_screen(bool value) {
    if (full_screen_ == value) return;
    full_screen_ = value;
    emit full_screenChanged();
}
void WindowState::set_chrome_inset(qreal value) {
    if (chrome_inset_ == value) return;
    chrome_inset_ = value;
    emit chrome_insetChanged();
}
void WindowState::set_windows_client(bool value) {
    if (windows_client_ == value) return;
    windows_client_ = value;
    emit windows_clientChanged();
}
void WindowState::set_mac_client(bool value) {
    if (mac_client_ == value) return;
    mac_client_ = value;
    emit mac_clientChanged();
}
// Setting true twice emits once. The request has to be set back to false before another
// show_and_search() can be noticed.
void WindowState::set_search_focus_request(bool value) {
    if (search_focus_request_ == value) return;
    search_focus_request_ = value;
    emit search_focus_requestChanged();
}
void WindowState::set_window_active(bool value) {
    if (window_active_ == value) return;
    window_active_ = value;
    emit window_activeChanged();
}
void WindowState::set_caption_hover(int value) {
    if (caption_hover_ == value) return;
    caption_hover_ = value;
    emit caption_hoverChanged();
}
void WindowState::set_caption_pressed(bool value) {
    if (caption_pressed_ == value) return;
    caption_pressed_ = value;
    emit caption_pressedChanged();
}
void WindowState::set_menu_bar(QObject* value) {
    if (menu_bar_ == value) return;
    menu_bar_ = value;
    emit menu_barChanged();
}
void WindowState::set_area_x(qreal value) {
    if (area_x_ == value) return;
    area_x_ = value;
    emit area_xChanged();
}
void WindowState::set_area_y(qreal value) {
    if (area_y_ == value) return;
    area_y_ = value;
    emit area_yChanged();
}
void WindowState::set_area_width(qreal value) {
    if (area_width_ == value) return;
    area_width_ = value;
    emit area_widthChanged();
}
void WindowState::set_area_height(qreal value) {
    if (area_height_ == value) return;
    area_height_ = value;
    emit area_heightChanged();
}
void WindowState::set_popup_open(bool value) {
    if (popup_open_ == value) return;
    popup_open_ = value;
    emit popup_openChanged();
}
void WindowState::set_strip_height(qreal value) {
    if (strip_height_ == value) return;
    strip_height_ = value;
    emit strip_heightChanged();
}
void WindowState::set_strip_tucked(bool value) {
    if (strip_tucked_ == value) return;
    strip_tucked_ = value;
    emit strip_tuckedChanged();
}
void WindowState::set_strip_exposed(bool value) {
    if (strip_exposed_ == value) return;
    strip_exposed_ = value;
    emit strip_exposedChanged();
}

void WindowState::set_transfers_hidden(bool value) {
    if (transfers_hidden_ == value) return;
    transfers_hidden_ = value;
    emit transfers_hiddenChanged();
}
// Kept apart from sidebar_width_: this is the width report_title_bar() sends, while
// report_sidebar() sends the other.
void WindowState::set_sidebar_shown_width(qreal value) {
    if (sidebar_shown_width_ == value) return;
    sidebar_shown_width_ = value;
    emit sidebar_shown_widthChanged();
}
// Like the other title bar measures, this is only stored. Set them all before calling
// report_title_bar(), or the combined signal carries a mix of old and new values.
void WindowState::set_drag_left(qreal value) {
    if (drag_left_ == value) return;
    drag_left_ = value;
    emit drag_leftChanged();
}
void WindowState::set_drag_right(qreal value) {
    if (drag_right_ == value) return;
    drag_right_ = value;
    emit drag_rightChanged();
}
void WindowState::set_caption_left(qreal value) {
    if (caption_left_ == value) return;
    caption_left_ = value;
    emit caption_leftChanged();
}

// The flag changes before the report, so sidebar_changed carries the new state.
void WindowState::toggle_sidebar() {
    set_sidebar_visible(!sidebar_visible_);
    report_sidebar();
}

// The focus request goes out even when the sidebar is already visible; the report is sent only if
// it had to be opened. Listeners to the request hear it before the sidebar's flag turns true.
void WindowState::show_and_search() {
    set_search_focus_request(true);
    if (sidebar_visible_) return;
    set_sidebar_visible(true);
    report_sidebar();
}

// The width is sent in the hidden state too: hiding a sidebar of width 260 reports false and 260.
void WindowState::report_sidebar() {
    emit sidebar_changed(sidebar_visible_, sidebar_width_);
}

// Unlike report_sidebar(), a hidden sidebar counts as width 0 here, whatever shown width is still
// stored.
void WindowState::report_title_bar() {
    emit title_bar_changed(sidebar_visible_ ? sidebar_shown_width_ : 0, drag_left_, drag_right_,
                           caption_left_, strip_height_);
}

}  // namespace vellicast_ui
