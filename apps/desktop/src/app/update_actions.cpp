#include "app/update_actions.hpp"

#include "app/app.hpp"
#include "app/ui_thread.hpp"
#include "app/updates.hpp"

namespace vellicast::app {

namespace {

// Runs the operation with the App's update side, once it has started.
template <class F>
void with_updates(F&& operation) {
    with_app([&](App& app) {
        updates::Updates* side = app.updates();
        if (side != nullptr && side->started()) operation(*side);
    });
}

}  // namespace

void UpdateActions::check() {
    with_updates([](updates::Updates& u) { u.check_requested(); });
}

void UpdateActions::install() {
    with_updates([](updates::Updates& u) { u.install(); });
}

void UpdateActions::close() {
    with_updates([](updates::Updates& u) { u.close_requested(); });
}

}  // namespace vellicast::app
