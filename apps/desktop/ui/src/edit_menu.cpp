/*
 * Publishes edit requests as an action and a serial number, and keeps the list of fields that have
 * the focus, telling listeners only of real changes.
 */
#include "vellicast_ui/edit_menu.hpp"

namespace vellicast_ui {

EditMenu::EditMenu(QObject* parent) : QObject(parent) {}

void EditMenu::set_action(codes::EditAction action) {
    if (action_ == action) return;
    action_ = action;
    emit actionChanged();
}

void EditMenu::set_serial(int serial) {
    if (serial_ == serial) return;
    serial_ = serial;
    emit serialChanged();
}

// Asking for the same action twice emits no actionChanged, but the serial still moves, say from 4
// to 5, so the repeat is noticed. The action is set first, so that a listener to serialChanged
// reads the new one.
void EditMenu::request(codes::EditAction action) {
    set_action(action);
    set_serial(serial_ + 1);
}

void EditMenu::field_focus_changed(QObject* field, bool focused) {
    if (field == nullptr) {
        return;
    }
    const bool known = focused_.contains(field);
    if (focused && !known) {
        focused_.append(field);
        // A field destroyed while it has the focus is dropped from the list, so no dangling
        // pointer stays there.
        connect(field, &QObject::destroyed, this, &EditMenu::forget, Qt::UniqueConnection);
        emit focused_fieldsChanged();
    } else if (!focused && known) {
        disconnect(field, &QObject::destroyed, this, &EditMenu::forget);
        forget(field);
    }
}

void EditMenu::forget(QObject* field) {
    if (focused_.removeAll(field) > 0) {
        emit focused_fieldsChanged();
    }
}

}  // namespace vellicast_ui
