// SessionControls: what the session toolbar and the transfer card ask of
// the tab they show. QML calls these where the user acts
// (SessionToolbar.qml, TransferCard.qml); the application installs the
// object that carries them out with set_instance() before the engine loads
// any QML, and overrides every method. The tab is the session area's
// tab_index (AppWindow.current_tab) as read at the call, passed on
// unchecked: -1 or an index past the rows included. This base does nothing,
// for a tool that loads the module on its own. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class SessionControls : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(SessionControls)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit SessionControls(QObject* parent);

    Q_INVOKABLE virtual void set_display(int tab, int index);
    Q_INVOKABLE virtual void set_quality(int tab, int index);
    Q_INVOKABLE virtual void set_keyboard(int tab, int index);
    Q_INVOKABLE virtual void set_curtain(int tab, bool on);
    Q_INVOKABLE virtual void set_view_only(int tab, bool on);
    Q_INVOKABLE virtual void send_ctrl_alt_del(int tab);
    // `transfer` is the transfer row's id.
    Q_INVOKABLE virtual void cancel_transfer(int tab, int transfer);
};

}  // namespace vellicast_ui
