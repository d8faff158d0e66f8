// AppWindowFacade: the one typed door between the application and the root
// window `AppWindow` (qml/window/AppWindow.qml). The window's inputs, outputs
// and functions live in its WindowState (window_state.hpp, state()), which
// the window binds to and the application writes and reads. What the user
// does in the window goes to the controllers QML calls where it happens
// (window_commands.hpp, session_controls.hpp, prompt_answers.hpp,
// area_reports.hpp, host_actions.hpp, update_actions.hpp), which the
// application installs; nothing is looked up by name. UI thread only.
//
// Start-up, in this order:
//   configure_style(); register_fonts();           // engine.hpp, fonts.hpp
//   install_globals({.texts = …, .host_actions = …});  // globals.hpp
//   QQmlApplicationEngine engine;                  // (or any QQmlEngine)
//   auto window = AppWindowFacade::create(engine, hosts, updates);
//   if (!window) { log window.error().message; return 1; }
//   (*window)->attach_window_system();             // this platform's window glue
//   ... state().set_tabs(), set_displays(), set_transfers(), set_sidebar_*() ...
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
#include "vellicast_ui/window_state.hpp"

class QQmlEngine;
class QQuickWindow;

namespace vellicast_ui {

class Hosts;
class MenuBar;
class Updates;
class WindowKeys;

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
    // installed. The globals must have been installed (install_globals).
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
    void caption_action(int action);  // a codes::CaptionButton: minimise, maximise/restore, close
    void toggle_full_screen();

    // The window's inputs, outputs and functions are its state's: the
    // application writes and reads them there (state()).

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
    std::unique_ptr<WindowKeys> keys_;
    bool system_attached_ = false;
    QPointer<QObject> folder_picker_;
};

}  // namespace vellicast_ui
