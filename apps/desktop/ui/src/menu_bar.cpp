/*
 * Keeps the menus as variant lists, with a separate list of enabled flags indexed by item number.
 * set_menus replaces both, set_enabled then updates the flags alone, and trigger passes an item on
 * only while its flag is on.
 */
#include "vellicast_ui/menu_bar.hpp"

#include <QVariantMap>

#include <algorithm>

namespace vellicast_ui {

MenuBar::MenuBar(QObject* parent) : QObject(parent) {}

bool MenuBar::is_enabled(int item) const {
    return item >= 0 && item < enabled_.size() && enabled_.at(item).toBool();
}

void MenuBar::set_menus(const QVector<MenuColumn>& menus) {
    QVariantList out;
    int items = 0;
    for (const MenuColumn& column : menus) {
        QVariantList entries;
        for (const MenuEntry& entry : column.entries) {
            entries.append(QVariantMap{{QStringLiteral("title"), entry.title},
                                       {QStringLiteral("shortcut"), entry.shortcut},
                                       {QStringLiteral("item"), entry.item}});
            // The flag list must reach the highest item number, not the number of entries: items
            // 0, 2 and 7 need eight flags.
            items = std::max(items, entry.item + 1);
        }
        out.append(QVariantMap{{QStringLiteral("title"), column.title},
                               {QStringLiteral("entries"), entries}});
    }
    menus_ = out;
    // New menus start with every item off, so set_enabled has to follow before trigger lets one
    // through.
    enabled_ = QVariantList(items, false);
    emit menusChanged();
    emit enabledChanged();
}

void MenuBar::set_enabled(const QVector<bool>& enabled) {
    QVariantList next;
    next.reserve(enabled.size());
    for (bool on : enabled) next.append(on);
    if (next == enabled_) return;
    enabled_ = next;
    emit enabledChanged();
}

void MenuBar::trigger(int item) {
    if (!is_enabled(item)) return;
    emit triggered(item);
}

void MenuBar::set_tracking(bool open) {
    if (open == tracking_) return;
    tracking_ = open;
    emit trackingChanged();
}

}  // namespace vellicast_ui
