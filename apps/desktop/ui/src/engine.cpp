/*
 * Selects the Basic controls style, which must happen before QML that imports Qt Quick Controls
 * loads, and lets an engine find the embedded QML modules.
 */
#include "vellicast_ui/engine.hpp"

#include <QQmlEngine>
#include <QQuickStyle>

namespace vellicast_ui {

void configure_style() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
}

void prepare_engine(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace vellicast_ui
