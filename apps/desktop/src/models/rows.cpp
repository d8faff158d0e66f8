/*
 * Reconciles the model in two passes: vanished keys are deleted first, then positions are settled
 * from the top down.
 */
#include "models/rows.hpp"

#include <QSet>

namespace vellicast::models {

void sync_rows(vellicast_ui::HostRowModel& model, const std::vector<vellicast_ui::HostRow>& rows) {
    QSet<QString> keys;
    for (const auto& row : rows) keys.insert(row.key);
    for (int i = 0; i < model.rowCount();) {
        if (keys.contains(model.row(i).key)) {
            ++i;
        } else {
            model.remove_row(i);
        }
    }
    // Rows above k are already final, so the search starts at k. With A, B, C in the model and C,
    // A wanted, the first pass leaves A, C; C is then found at 1 and reinserted at 0, and A
    // matches at 1.
    for (int k = 0; k < static_cast<int>(rows.size()); ++k) {
        const vellicast_ui::HostRow& record = rows[static_cast<std::size_t>(k)];
        int found = -1;
        for (int j = k; j < model.rowCount(); ++j) {
            if (model.row(j).key == record.key) {
                found = j;
                break;
            }
        }
        if (found == k) {
            model.set_row(k, record);  // signals only when the record differs
            continue;
        }
        if (found > k) model.remove_row(found);
        model.insert_row(k, record);
    }
}

}  // namespace vellicast::models
