// WindowState: what the main window shows and what it has laid out, as typed
// properties that notify, and the window's own actions on them. The
// application writes the inputs through AppWindowFacade; AppWindow.qml binds
// to them and writes back the few the user changes (the sidebar, the search
// request, a closed transfer card); the window's layout writes the outputs
// (the session area's rectangle, the title bar's state), which the
// application reads here. The sidebar's and the title bar's reports are
// raised here, whether the application or the window asked for them. The list-derived values (the
// tab count, the shown tab's row, the display names) follow their models here, so that no binding
// has to watch a model's signals itself. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractItemModel>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "vellicast_ui/models.hpp"
#include "vellicast_ui/records.hpp"

namespace vellicast_ui {

class WindowState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the application makes the window's state")

    // ---- inputs ----
    Q_PROPERTY(vellicast_ui::RecordListModelBase* tabs READ tabs WRITE set_tabs NOTIFY tabsChanged)
    Q_PROPERTY(int current_tab READ current_tab WRITE set_current_tab NOTIFY current_tabChanged)
    Q_PROPERTY(QAbstractItemModel* displays READ displays WRITE set_displays NOTIFY displaysChanged)
    Q_PROPERTY(QObject* transfers READ transfers WRITE set_transfers NOTIFY transfersChanged)
    Q_PROPERTY(QObject* picture READ picture WRITE set_picture NOTIFY pictureChanged)
    Q_PROPERTY(
        vellicast_ui::PointerData pointer READ pointer WRITE set_pointer NOTIFY pointerChanged)
    Q_PROPERTY(
        QImage pointer_image READ pointer_image WRITE set_pointer_image NOTIFY pointer_imageChanged)
    Q_PROPERTY(vellicast_ui::StatsData stats READ stats WRITE set_stats NOTIFY statsChanged)
    Q_PROPERTY(bool sidebar_visible READ sidebar_visible WRITE set_sidebar_visible NOTIFY
                   sidebar_visibleChanged)
    Q_PROPERTY(
        qreal sidebar_width READ sidebar_width WRITE set_sidebar_width NOTIFY sidebar_widthChanged)
    Q_PROPERTY(qreal sidebar_min_width READ sidebar_min_width WRITE set_sidebar_min_width NOTIFY
                   sidebar_min_widthChanged)
    Q_PROPERTY(qreal sidebar_max_width READ sidebar_max_width WRITE set_sidebar_max_width NOTIFY
                   sidebar_max_widthChanged)
    Q_PROPERTY(bool full_screen READ full_screen WRITE set_full_screen NOTIFY full_screenChanged)
    Q_PROPERTY(
        qreal chrome_inset READ chrome_inset WRITE set_chrome_inset NOTIFY chrome_insetChanged)
    Q_PROPERTY(bool windows_client READ windows_client WRITE set_windows_client NOTIFY
                   windows_clientChanged)
    Q_PROPERTY(bool mac_client READ mac_client WRITE set_mac_client NOTIFY mac_clientChanged)
    Q_PROPERTY(bool search_focus_request READ search_focus_request WRITE set_search_focus_request
                   NOTIFY search_focus_requestChanged)
    Q_PROPERTY(
        bool window_active READ window_active WRITE set_window_active NOTIFY window_activeChanged)
    Q_PROPERTY(
        int caption_hover READ caption_hover WRITE set_caption_hover NOTIFY caption_hoverChanged)
    Q_PROPERTY(bool caption_pressed READ caption_pressed WRITE set_caption_pressed NOTIFY
                   caption_pressedChanged)
    Q_PROPERTY(QObject* menu_bar READ menu_bar WRITE set_menu_bar NOTIFY menu_barChanged)
    Q_PROPERTY(bool transfers_hidden READ transfers_hidden WRITE set_transfers_hidden NOTIFY
                   transfers_hiddenChanged)

    // ---- derived from the models ----
    Q_PROPERTY(int tab_count READ tab_count NOTIFY tab_countChanged)
    Q_PROPERTY(vellicast_ui::TabData current_row READ current_row NOTIFY current_rowChanged)
    Q_PROPERTY(QStringList display_names READ display_names NOTIFY display_namesChanged)

    // ---- outputs (the window's layout writes them) ----
    Q_PROPERTY(qreal area_x READ area_x WRITE set_area_x NOTIFY area_xChanged)
    Q_PROPERTY(qreal area_y READ area_y WRITE set_area_y NOTIFY area_yChanged)
    Q_PROPERTY(qreal area_width READ area_width WRITE set_area_width NOTIFY area_widthChanged)
    Q_PROPERTY(qreal area_height READ area_height WRITE set_area_height NOTIFY area_heightChanged)
    Q_PROPERTY(bool popup_open READ popup_open WRITE set_popup_open NOTIFY popup_openChanged)
    Q_PROPERTY(
        qreal strip_height READ strip_height WRITE set_strip_height NOTIFY strip_heightChanged)
    Q_PROPERTY(
        bool strip_tucked READ strip_tucked WRITE set_strip_tucked NOTIFY strip_tuckedChanged)
    Q_PROPERTY(
        bool strip_exposed READ strip_exposed WRITE set_strip_exposed NOTIFY strip_exposedChanged)
    Q_PROPERTY(qreal sidebar_shown_width READ sidebar_shown_width WRITE set_sidebar_shown_width
                   NOTIFY sidebar_shown_widthChanged)
    Q_PROPERTY(qreal drag_left READ drag_left WRITE set_drag_left NOTIFY drag_leftChanged)
    Q_PROPERTY(qreal drag_right READ drag_right WRITE set_drag_right NOTIFY drag_rightChanged)
    Q_PROPERTY(
        qreal caption_left READ caption_left WRITE set_caption_left NOTIFY caption_leftChanged)

  public:
    explicit WindowState(QObject* parent = nullptr);

    // the session tabs (the application's model)
    RecordListModelBase* tabs() const { return tabs_; }
    void set_tabs(RecordListModelBase* value);
    // index of the shown tab; one that names no row shows none
    int current_tab() const { return current_tab_; }
    void set_current_tab(int value);
    // one display name per row (Qt::DisplayRole)
    QAbstractItemModel* displays() const { return displays_; }
    void set_displays(QAbstractItemModel* value);
    // the file transfers of the shown tab
    QObject* transfers() const { return transfers_; }
    void set_transfers(QObject* value);
    // the shown tab's picture
    QObject* picture() const { return picture_; }
    void set_picture(QObject* value);
    // the remote pointer
    PointerData pointer() const { return pointer_; }
    void set_pointer(const PointerData& value);
    // the remote pointer's image
    QImage pointer_image() const { return pointer_image_; }
    void set_pointer_image(const QImage& value);
    // the shown tab's statistics
    StatsData stats() const { return stats_; }
    void set_stats(const StatsData& value);
    bool sidebar_visible() const { return sidebar_visible_; }
    void set_sidebar_visible(bool value);
    qreal sidebar_width() const { return sidebar_width_; }
    void set_sidebar_width(qreal value);
    qreal sidebar_min_width() const { return sidebar_min_width_; }
    void set_sidebar_min_width(qreal value);
    qreal sidebar_max_width() const { return sidebar_max_width_; }
    void set_sidebar_max_width(qreal value);
    bool full_screen() const { return full_screen_; }
    void set_full_screen(bool value);
    // room at the leading edge for system window buttons
    qreal chrome_inset() const { return chrome_inset_; }
    void set_chrome_inset(qreal value);
    // the window draws its own caption buttons
    bool windows_client() const { return windows_client_; }
    void set_windows_client(bool value);
    bool mac_client() const { return mac_client_; }
    void set_mac_client(bool value);
    // a pending request to focus the search field
    bool search_focus_request() const { return search_focus_request_; }
    void set_search_focus_request(bool value);
    bool window_active() const { return window_active_; }
    void set_window_active(bool value);
    // the caption button under the pointer (0 none)
    int caption_hover() const { return caption_hover_; }
    void set_caption_hover(int value);
    bool caption_pressed() const { return caption_pressed_; }
    void set_caption_pressed(bool value);
    // the application menu's MenuBar
    QObject* menu_bar() const { return menu_bar_; }
    void set_menu_bar(QObject* value);
    // the user closed the transfer card; false opens it again
    bool transfers_hidden() const { return transfers_hidden_; }
    void set_transfers_hidden(bool value);

    // The number of tabs; the shown tab's row (an empty row when
    // current_tab names none); the display names, one per row of `displays`.
    int tab_count() const;
    TabData current_row() const;
    QStringList display_names() const { return display_names_; }

    qreal area_x() const { return area_x_; }
    void set_area_x(qreal value);
    qreal area_y() const { return area_y_; }
    void set_area_y(qreal value);
    qreal area_width() const { return area_width_; }
    void set_area_width(qreal value);
    qreal area_height() const { return area_height_; }
    void set_area_height(qreal value);
    // a list of the session toolbar is open
    bool popup_open() const { return popup_open_; }
    void set_popup_open(bool value);
    qreal strip_height() const { return strip_height_; }
    void set_strip_height(qreal value);
    bool strip_tucked() const { return strip_tucked_; }
    void set_strip_tucked(bool value);
    bool strip_exposed() const { return strip_exposed_; }
    void set_strip_exposed(bool value);
    // The title bar's layout in window coordinates: the width the sidebar
    // is shown at (hidden or not), the drag area's edges and the caption
    // buttons' left edge.
    qreal sidebar_shown_width() const { return sidebar_shown_width_; }
    void set_sidebar_shown_width(qreal value);
    qreal drag_left() const { return drag_left_; }
    void set_drag_left(qreal value);
    qreal drag_right() const { return drag_right_; }
    void set_drag_right(qreal value);
    qreal caption_left() const { return caption_left_; }
    void set_caption_left(qreal value);

    // ---- the window's actions ----
    // Flips the sidebar, then reports it (sidebar_changed).
    Q_INVOKABLE void toggle_sidebar();
    // Asks for the search field's focus every time; a hidden sidebar is
    // shown and reported, a shown one is not reported.
    Q_INVOKABLE void show_and_search();
    // Reports the sidebar as it stands (the splitter's release).
    Q_INVOKABLE void report_sidebar();
    // Reports the title bar's layout (title_bar_changed); a hidden sidebar
    // counts 0 wide.
    Q_INVOKABLE void report_title_bar();

  signals:
    void tabsChanged();
    void current_tabChanged();
    void displaysChanged();
    void transfersChanged();
    void pictureChanged();
    void pointerChanged();
    void pointer_imageChanged();
    void statsChanged();
    void sidebar_visibleChanged();
    void sidebar_widthChanged();
    void sidebar_min_widthChanged();
    void sidebar_max_widthChanged();
    void full_screenChanged();
    void chrome_insetChanged();
    void windows_clientChanged();
    void mac_clientChanged();
    void search_focus_requestChanged();
    void window_activeChanged();
    void caption_hoverChanged();
    void caption_pressedChanged();
    void menu_barChanged();
    void area_xChanged();
    void area_yChanged();
    void area_widthChanged();
    void area_heightChanged();
    void popup_openChanged();
    void strip_heightChanged();
    void strip_tuckedChanged();
    void strip_exposedChanged();
    void transfers_hiddenChanged();
    void sidebar_shown_widthChanged();
    void drag_leftChanged();
    void drag_rightChanged();
    void caption_leftChanged();
    void tab_countChanged();
    void current_rowChanged();
    void display_namesChanged();

    // The reports, re-raised by AppWindowFacade.
    void sidebar_changed(bool visible, qreal width);
    void title_bar_changed(qreal sidebar, qreal drag_left, qreal drag_right, qreal caption_left,
                           qreal height);

  private:
    void tabs_changed();
    void read_display_names();

    QPointer<RecordListModelBase> tabs_;
    int current_tab_ = -1;
    QPointer<QAbstractItemModel> displays_;
    QPointer<QObject> transfers_;
    QPointer<QObject> picture_;
    PointerData pointer_;
    QImage pointer_image_;
    StatsData stats_;
    bool sidebar_visible_ = true;
    qreal sidebar_width_ = 300;
    qreal sidebar_min_width_ = 230;
    qreal sidebar_max_width_ = 560;
    bool full_screen_ = false;
    qreal chrome_inset_ = 0;
    bool windows_client_ = false;
    bool mac_client_ = false;
    bool search_focus_request_ = false;
    bool window_active_ = false;
    int caption_hover_ = 0;
    bool caption_pressed_ = false;
    QPointer<QObject> menu_bar_;
    bool transfers_hidden_ = false;
    qreal area_x_ = 0;
    qreal area_y_ = 0;
    qreal area_width_ = 0;
    qreal area_height_ = 0;
    bool popup_open_ = false;
    qreal strip_height_ = 34;
    bool strip_tucked_ = false;
    bool strip_exposed_ = false;
    qreal sidebar_shown_width_ = 0;
    qreal drag_left_ = 0;
    qreal drag_right_ = 0;
    qreal caption_left_ = 0;
    TabData current_row_;
    QStringList display_names_;
    QList<QMetaObject::Connection> tabs_watch_;
    QList<QMetaObject::Connection> displays_watch_;
};

}  // namespace vellicast_ui
