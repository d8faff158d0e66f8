#pragma once
// What one connection attempt holds: its link and the link's event queue,
// and once connected the outbox and the frame acknowledgements.

#include <memory>
#include <vector>

#include "egfx/frames.hpp"
#include "link/link.hpp"
#include "outbound/outbox.hpp"
#include "session/actor.hpp"

namespace rdp_engine::session {

struct SessionActor::Attempt {
    std::shared_ptr<link::LinkEvents> events = std::make_shared<link::LinkEvents>();
    std::unique_ptr<link::RdpLink> link;
    std::shared_ptr<egfx::FrameAcknowledgements> frames;
    std::shared_ptr<outbound::Outbox> outbox;
    bool stopped = false;
    // Clipboard PDUs that came before the active phase.
    std::vector<std::vector<std::uint8_t>> early_clipboard;
};

}  // namespace rdp_engine::session
