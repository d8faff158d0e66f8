// AreaReports: what the session column tells the application of its
// layout: the area's size, the toolbar's and the transfer card's
// rectangles (in the area's coordinates), the transfer card closed by the
// user, the tucked strip revealed or hidden, a toolbar popup opened or
// closed. QML calls these where the change is seen (SessionArea.qml,
// SessionToolbar.qml, TransferCard.qml, AppWindow.qml); the application
// installs the object that carries them out with set_instance() before the
// engine loads any QML, and overrides every method. This base does
// nothing, for a tool that loads the module on its own. UI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class AreaReports : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    VELLICAST_UI_APP_OWNED(AreaReports)

  public:
    // No default constructor, so that the engine asks create() (singleton.hpp).
    explicit AreaReports(QObject* parent);

    Q_INVOKABLE virtual void area_resized();
    Q_INVOKABLE virtual void toolbar_changed(qreal x, qreal y, qreal width, qreal height);
    Q_INVOKABLE virtual void transfers_rect(qreal x, qreal y, qreal width, qreal height);
    Q_INVOKABLE virtual void transfers_closed();
    Q_INVOKABLE virtual void strip_changed();
    Q_INVOKABLE virtual void popup_changed();
};

}  // namespace vellicast_ui
