// EditMenu: lets the Edit menu drive the focused text field and tells the menu
// whether a text field has focus.
//
// The menu sets `action`, then raises `serial` by one; the field that has focus
// at that moment performs the action. Text fields report their focus with
// field_focus_changed(); the count is of the fields that have focus now, so a
// field destroyed while focused (a closed editor, a prompt that went away)
// drops out of it instead of leaving the Edit items enabled for good.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVector>

#include "vellicast_ui/codes.hpp"
#include "vellicast_ui/singleton.hpp"

namespace vellicast_ui {

class EditMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(
        vellicast_ui::codes::EditAction action READ action WRITE set_action NOTIFY actionChanged)
    Q_PROPERTY(int serial READ serial WRITE set_serial NOTIFY serialChanged)
    Q_PROPERTY(int focused_fields READ focused_fields NOTIFY focused_fieldsChanged)
    VELLICAST_UI_APP_OWNED(EditMenu)

  public:
    explicit EditMenu(QObject* parent);

    codes::EditAction action() const { return action_; }
    void set_action(codes::EditAction action);
    int serial() const { return serial_; }
    void set_serial(int serial);
    int focused_fields() const { return static_cast<int>(focused_.size()); }

    // The menu's side: sets the action, then raises the serial by one.
    void request(codes::EditAction action);

    // A text field's side: call on every change of the field's active focus.
    Q_INVOKABLE void field_focus_changed(QObject* field, bool focused);

  signals:
    void actionChanged();
    void serialChanged();
    void focused_fieldsChanged();

  private:
    void forget(QObject* field);

    codes::EditAction action_ = codes::EditAction::Undo;
    int serial_ = 0;
    QVector<QObject*> focused_;
};

}  // namespace vellicast_ui
