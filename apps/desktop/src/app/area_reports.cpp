/*
 * Passes the layout reports of the session column on to the window area of the installed App,
 * which with_app looks up afresh at each call, so nothing here holds a pointer to it.
 */
#include "app/area_reports.hpp"

#include "app/app.hpp"
#include "app/ui_thread.hpp"

namespace vellicast::app {

void AreaReports::area_resized() {
    with_app([](App& app) { app.area().area_resized(); });
}

// The coordinates come as qreal, which is double by default, and are narrowed to the floats the
// window area takes.
void AreaReports::toolbar_changed(qreal x, qreal y, qreal width, qreal height) {
    with_app([&](App& app) {
        app.area().toolbar_changed(static_cast<float>(x), static_cast<float>(y),
                                   static_cast<float>(width), static_cast<float>(height));
    });
}

void AreaReports::transfers_rect(qreal x, qreal y, qreal width, qreal height) {
    with_app([&](App& app) {
        app.area().transfers_rect(static_cast<float>(x), static_cast<float>(y),
                                  static_cast<float>(width), static_cast<float>(height));
    });
}

void AreaReports::transfers_closed() {
    with_app([](App& app) { app.area().transfers_closed(); });
}

void AreaReports::strip_changed() {
    with_app([](App& app) { app.area().strip_changed(); });
}

// A popup opened or closed changes what covers the session.
void AreaReports::popup_changed() {
    with_app([](App& app) { app.area().covers_changed(); });
}

}  // namespace vellicast::app
