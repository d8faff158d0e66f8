// MenuBar: the application menu of the title bar, as the window shows it.
// The application fills it once with its menus (titles in the UI's language,
// the shortcut texts and a number per item), writes which items are enabled
// whenever the menu opens, and performs the items the user picks. The
// window's menu button reads `menus` and `enabled`, reports its opening and
// closing with set_tracking() and a picked item with trigger(). UI thread
// only.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVector>

namespace vellicast_ui {

struct MenuEntry {
    QString title;
    QString shortcut;
    // The item's number (an index into `enabled`); -1 for a separator.
    int item = -1;
};

struct MenuColumn {
    QString title;
    QVector<MenuEntry> entries;
};

class MenuBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the menu bar.")
    // [{title, entries: [{title, shortcut, item}]}]
    Q_PROPERTY(QVariantList menus READ menus NOTIFY menusChanged)
    // One flag per item number.
    Q_PROPERTY(QVariantList enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool tracking READ tracking NOTIFY trackingChanged)

  public:
    explicit MenuBar(QObject* parent = nullptr);

    QVariantList menus() const { return menus_; }
    QVariantList enabled() const { return enabled_; }
    bool tracking() const { return tracking_; }
    bool is_enabled(int item) const;
    int item_count() const { return static_cast<int>(enabled_.size()); }

    // The menus; every item starts disabled until set_enabled.
    void set_menus(const QVector<MenuColumn>& menus);
    // Written only when a flag differs.
    void set_enabled(const QVector<bool>& enabled);

    // The window's side: a picked item (ignored while it is disabled), and
    // the menu opened or closed.
    Q_INVOKABLE void trigger(int item);
    Q_INVOKABLE void set_tracking(bool open);
    // Asks the window for the About panel.
    void show_about() { emit aboutRequested(); }

  signals:
    void menusChanged();
    void enabledChanged();
    void trackingChanged();
    // An enabled item was picked.
    void triggered(int item);
    void aboutRequested();

  private:
    QVariantList menus_;
    QVariantList enabled_;
    bool tracking_ = false;
};

}  // namespace vellicast_ui
