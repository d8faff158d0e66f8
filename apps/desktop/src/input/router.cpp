#include "input/router.hpp"

namespace vellicast::input {

void Router::set_session(std::optional<viewer_core::input::InputSender> session, bool only_view) {
    give_up_keyboard();
    over_picture = false;
    if (!session) geometry.reset();
    connection = std::move(session);
    view_only = only_view;
}

void Router::give_up_keyboard() {
    if (session_buttons == 0) return;
    session_buttons = 0;
    if (connection) (void)connection->send(viewer_core::input::ReleaseAll{});
}

bool Router::covered(double x, double y) const {
    for (const auto& cover : covers) {
        if (!cover) continue;
        if (cover->x <= x && x < cover->x + cover->width && cover->y <= y &&
            y < cover->y + cover->height) {
            return true;
        }
    }
    return false;
}

}  // namespace vellicast::input
