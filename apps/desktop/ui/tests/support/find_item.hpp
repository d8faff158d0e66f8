// An item by objectName, through the object tree and the visual tree: the
// items a Loader or a Repeater makes have no QObject parent. Shared by the
// UI tests and the application's tests on the real window.
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QString>

namespace vellicast_ui::testing {

inline QObject* find_by_name(QQuickItem* from, const QString& name) {
    if (from == nullptr) return nullptr;
    if (from->objectName() == name) return from;
    if (QObject* o = from->findChild<QObject*>(name)) return o;
    for (QQuickItem* child : from->childItems()) {
        if (QObject* o = find_by_name(child, name)) return o;
    }
    return nullptr;
}

}  // namespace vellicast_ui::testing
