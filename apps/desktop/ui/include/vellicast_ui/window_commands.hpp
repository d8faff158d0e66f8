// WindowCommands: what the title bar, the window keys and the application
// menu ask of the window: select or close a tab, move the window, a caption
// button, full screen. QML calls these where the user acts (TabStrip.qml);
// the window keys (window_keys.hpp) and the menu call the same installed
// object. The application installs the object that carries them out with
// set_instance() before the engine loads any QML, and overrides every
// method. Tab indices are passed on unchecked (-1 or past the rows
// included). This base does nothing, for a tool that loads the module on
// its own. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class WindowCommands : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(WindowCommands)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit WindowCommands(QObject* parent);
    // The installed instance, for the callers in C++; null for none.
    static WindowCommands* installed();

    Q_INVOKABLE virtual void select_tab(int tab);
    Q_INVOKABLE virtual void close_tab(int tab);
    // A native move of the window from the current press.
    Q_INVOKABLE virtual void drag_window();
    // 1 minimise, 2 maximise or restore, 3 close.
    Q_INVOKABLE virtual void caption_action(int action);
    Q_INVOKABLE virtual void toggle_full_screen();
};

}  // namespace vellicast_ui
