#pragma once
// What one connection attempt holds: its link and the link's event queue.

#include <memory>

#include "link/link.hpp"
#include "session/actor.hpp"

namespace rdp_engine::session {

struct SessionActor::Attempt {
    std::shared_ptr<link::LinkEvents> events = std::make_shared<link::LinkEvents>();
    std::unique_ptr<link::RdpLink> link;
    bool stopped = false;
};

}  // namespace rdp_engine::session
