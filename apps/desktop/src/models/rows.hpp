// Bringing a list model of the UI up to date in place, row by row, so that
// the rows that did not change keep their elements in the view.
#pragma once

#include <vector>

#include "vellicast_ui/models.hpp"

namespace vellicast::models {

// Makes the model hold exactly `rows`, in order, identified by their keys
// (unique within each list): rows whose key is gone are removed, a row at its
// place is replaced only when it differs, a row found further down is moved
// up, a new key is inserted. Each change notifies the view once.
void sync_rows(vellicast_ui::HostRowModel& model, const std::vector<vellicast_ui::HostRow>& rows);

}  // namespace vellicast::models
