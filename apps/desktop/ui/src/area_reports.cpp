/*
 * A QObject whose report methods all have empty bodies: a call is accepted, its arguments are
 * dropped and nothing changes.
 */
#include "vellicast_ui/area_reports.hpp"

namespace vellicast_ui {

AreaReports::AreaReports(QObject* parent) : QObject(parent) {}

void AreaReports::area_resized() {}
void AreaReports::toolbar_changed(qreal, qreal, qreal, qreal) {}
void AreaReports::transfers_rect(qreal, qreal, qreal, qreal) {}
void AreaReports::transfers_closed() {}
void AreaReports::strip_changed() {}
void AreaReports::popup_changed() {}

}  // namespace vellicast_ui
