// UpdateActions: what the settings panel and the update card ask of the
// self-update: check now, install the offer, close the card. QML calls
// these where the user acts; the window keys call the same installed
// object. The application installs the object that carries them out with
// set_instance() before the engine loads any QML, and overrides every
// method; the update's state comes back through the Updates global. This
// base does nothing, for a tool that loads the module on its own. UI
// thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class UpdateActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(UpdateActions)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit UpdateActions(QObject* parent);
    // The installed instance, for the callers in C++; null for none.
    static UpdateActions* installed();

    Q_INVOKABLE virtual void check();
    Q_INVOKABLE virtual void install();
    Q_INVOKABLE virtual void close();
};

}  // namespace vellicast_ui
