/*
 * Finds the UpdateActions instance kept in the AppOwned slot; check, install and close have empty
 * bodies here.
 */
#include "vellicast_ui/update_actions.hpp"

namespace vellicast_ui {

UpdateActions::UpdateActions(QObject* parent) : QObject(parent) {}

UpdateActions* UpdateActions::installed() {
    return detail::AppOwned<UpdateActions>::slot().data();
}

void UpdateActions::check() {}
void UpdateActions::install() {}
void UpdateActions::close() {}

}  // namespace vellicast_ui
