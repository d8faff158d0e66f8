// AppWindowFacade: the one typed door between the application and the root
// window `AppWindow` (qml/window/AppWindow.qml). The application writes the
// window's inputs, reads its outputs, connects to its callbacks (signals of
// this object) and calls its functions here, never through string lookups of
// its own. What the user does in the window goes to the controllers QML
// calls (window_commands.hpp, session_controls.hpp, prompt_answers.hpp,
// area_reports.hpp), which the application installs. The inputs and outputs live in a WindowState
// (window_state.hpp) that the window binds to. UI thread only.
//
// Start-up, in this order:
//   configure_style(); register_fonts();           // engine.hpp, fonts.hpp
//   Theme/Texts/Hosts/Updates/EditMenu/MenuText ::set_instance(&owned);
//   QQmlApplicationEngine engine;                  // (or any QQmlEngine)
//   auto window = AppWindowFacade::create(engine, hosts, updates);
//   if (!window) { log window.error().message; return 1; }
//   (*window)->attach_window_system();             // this platform's window glue
//   ... set_tabs(), set_displays(), set_transfers(), set_sidebar_*(), connect ...
//   return (*window)->run();
//
// This platform: the window is frameless and draws its own title bar and
// caption buttons, so the application writes windows_client = true (caption
// buttons exist) and mac_client = false (Ctrl+Shift+S is the sidebar key; the
// drag area exists in both configurations). attach_window_system() turns on
// drag_window (a system move), caption_action and toggle_full_screen, and
// feeds window_active, full_screen and the maximised state from the native
// window; chrome_inset stays 0 (no system buttons).
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "runtime/result.hpp"
#include "vellicast_ui/models.hpp"
#include "vellicast_ui/records.hpp"

class QQmlEngine;
class QQuickWindow;

namespace vellicast_ui {

class Hosts;
class MenuBar;
class Updates;
class WindowKeys;
class WindowState;

// Why the window could not be made; the text is the toolkit's own.
struct WindowError {
    QString message;
};

class AppWindowFacade : public QObject {
    Q_OBJECT

  public:
    // The root component's resource.
    static constexpr const char* kWindowUrl = "qrc:/qt/qml/Vellicast/Ui/qml/window/AppWindow.qml";

    // Creates the window (not shown yet) in the engine, with the window keys
    // installed. The globals must have been installed with set_instance().
    static runtime::Result<std::unique_ptr<AppWindowFacade>, WindowError> create(QQmlEngine& engine,
                                                                                 Hosts& hosts,
                                                                                 Updates& updates);
    ~AppWindowFacade() override;

    AppWindowFacade(const AppWindowFacade&) = delete;
    AppWindowFacade& operator=(const AppWindowFacade&) = delete;

    // The toolkit window (scale factor, redraws, native calls).
    QQuickWindow* window() const;
    // The QML root object (tests and the platform layer's picture item).
    QObject* root() const;
    // What the window shows and has laid out (the setters and reads below
    // go through it).
    WindowState& state() const;

    // Shows the window, runs the event loop until it is told to quit, hides
    // the window; returns the event loop's exit code.
    int run();
    // Shrinks the window to the free area of its screen where its size does
    // not fit (never below its minimum size): on a small screen the caption
    // buttons would otherwise open out of sight. run() does it first.
    void fit_to_screen();

    // The window-system glue of this platform (see the top of this file).
    void attach_window_system();
    // A native window move from the current press; false (and logged) when
    // the window system refuses.
    bool start_system_move();
    // The window system's side of WindowCommands: each does nothing until
    // attach_window_system().
    void drag_window();
    void caption_action(int action);  // 1 minimise, 2 maximise/restore, 3 close
    void toggle_full_screen();

    // ---- inputs (the application writes them) ----
    // Models are the application's and outlive the window; set once.
    void set_tabs(TabDataModel* model);
    void set_displays(QAbstractItemModel* model);  // one string per row (Qt::DisplayRole)
    void set_transfers(TransferRowModel* model);
    // The application menu of the title bar (the application's; set once).
    void set_menu_bar(MenuBar* menu);
    void set_current_tab(int index);
    // The active tab's picture::Picture, shown by the session area's
    // RemotePicture item; null for none. The caller keeps it alive while set.
    void set_picture(QObject* picture);
    void set_pointer(const PointerData& pointer);
    void set_pointer_image(const QImage& image);
    void set_stats(const StatsData& stats);
    void set_sidebar_visible(bool visible);
    void set_sidebar_width(qreal width);
    void set_sidebar_min_width(qreal width);
    void set_sidebar_max_width(qreal width);
    void set_full_screen(bool full_screen);
    void set_chrome_inset(qreal inset);
    void set_windows_client(bool on);
    void set_mac_client(bool on);
    void set_window_active(bool active);
    void set_caption_hover(int button);
    void set_caption_pressed(bool pressed);
    // false opens a transfer card the user closed.
    void set_transfers_hidden(bool hidden);

    // ---- reads ----
    TabDataModel* tabs() const;
    int current_tab() const;
    bool sidebar_visible() const;
    qreal sidebar_width() const;
    qreal sidebar_min_width() const;
    qreal sidebar_max_width() const;
    bool full_screen() const;
    qreal chrome_inset() const;
    bool windows_client() const;
    bool mac_client() const;
    bool search_focus_request() const;
    bool window_active() const;
    qreal area_x() const;
    qreal area_y() const;
    qreal area_width() const;
    qreal area_height() const;
    bool popup_open() const;
    qreal strip_height() const;
    bool strip_tucked() const;
    bool strip_exposed() const;
    bool transfers_hidden() const;

    // ---- functions (WindowState's) ----
    void toggle_sidebar();
    void show_and_search();
    void report_title_bar();
    // Opens the folder dialog at `start` (a local path; empty for the
    // dialog's own start). The folder picked comes back as folder_chosen;
    // a dialog closed without a folder sends nothing. One dialog at a time:
    // asking again replaces the open one.
    void choose_folder(const QString& start);
    // The open folder dialog (tests answer it).
    QObject* folder_picker() const;

  signals:
    // The folder picked in choose_folder()'s dialog.
    void folder_chosen(const QString& path);
    // The state's reports (WindowState), raised again here.
    void sidebar_changed(bool visible, qreal width);
    void title_bar_changed(qreal sidebar, qreal drag_left, qreal drag_right, qreal caption_left,
                           qreal height);

  private slots:
    void folder_accepted();

  private:
    AppWindowFacade(QQuickWindow* window, std::unique_ptr<WindowState> state, Hosts& hosts,
                    Updates& updates);
    void connect_reports();

    QPointer<QQuickWindow> window_;
    // Outlives the window, whose bindings read it until the window is gone.
    std::unique_ptr<WindowState> state_;
    Hosts& hosts_;
    Updates& updates_;
    QPointer<TabDataModel> tabs_;
    std::unique_ptr<WindowKeys> keys_;
    bool system_attached_ = false;
    QPointer<QObject> folder_picker_;
};

}  // namespace vellicast_ui
