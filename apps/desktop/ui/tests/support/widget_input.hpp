// Pointer, key and accessibility helpers for the widget tests.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <string>
#include <vector>

namespace vellicast_ui::testing {

// Maps through the item's parents and then rounds to whole pixels, as QTest takes a QPoint: a
// scene x of 12.5 becomes 13.
inline QPoint scene_point(QQuickItem* item, QPointF local) {
    return item->mapToScene(local).toPoint();
}
// The middle is taken in the item's own coordinates and mapped afterwards, so the position of its
// parents counts. The item must be laid out already, or its size may still be zero.
inline QPoint centre_of(QQuickItem* item) {
    return scene_point(item, QPointF(item->width() / 2, item->height() / 2));
}

inline void hover(QQuickWindow* window, QPoint at) {
    QTest::mouseMove(window, at);
}
inline void hover(QQuickWindow* window, QQuickItem* item) {
    hover(window, centre_of(item));
}
// A point of the window that no widget of a test covers.
inline void hover_away(QQuickWindow* window) {
    // Three pixels in from the bottom right corner, which is still inside the window: (637, 397)
    // for one of 640 by 400.
    hover(window, QPoint(window->width() - 3, window->height() - 3));
}
inline void click(QQuickWindow* window, QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(window, button, Qt::NoModifier, centre_of(item));
}

// An unknown property name gives an invalid colour, not an error.
inline QColor color_of(QObject* object, const char* property) {
    return object->property(property).value<QColor>();
}

// One node of the window's accessibility tree.
struct AccessibleNode {
    QAccessible::Role role;
    std::string name;
    std::string value;
    QAccessible::State state;
};

// Walks depth first and lists a node ahead of its children. A null or invalid node ends its
// branch, children included.
inline void collect_accessible(QAccessibleInterface* node, std::vector<AccessibleNode>& out) {
    if (node == nullptr || !node->isValid()) return;
    out.push_back({node->role(), node->text(QAccessible::Name).toStdString(),
                   node->text(QAccessible::Value).toStdString(), node->state()});
    for (int i = 0; i < node->childCount(); ++i) collect_accessible(node->child(i), out);
}

// Every node below the window (the window itself left out).
inline std::vector<AccessibleNode> accessible_tree(QQuickWindow* window) {
    std::vector<AccessibleNode> out;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(window);
    // Without an interface for the window the list is empty, so count_role gives 0 and has_node
    // gives false.
    if (top == nullptr) return out;
    for (int i = 0; i < top->childCount(); ++i) collect_accessible(top->child(i), out);
    return out;
}

inline int count_role(const std::vector<AccessibleNode>& tree, QAccessible::Role role) {
    int n = 0;
    for (const auto& node : tree) n += node.role == role ? 1 : 0;
    return n;
}

// Role and exact name must match on the same node.
inline bool has_node(const std::vector<AccessibleNode>& tree, QAccessible::Role role,
                     const std::string& name) {
    for (const auto& node : tree) {
        if (node.role == role && node.name == name) return true;
    }
    return false;
}

}  // namespace vellicast_ui::testing
