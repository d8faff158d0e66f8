#pragma once
// Publishing what the graphics did: a batch of classic output (damage,
// pointer position, cursor, pointer visibility, counters) and the Graphics
// Pipeline's tallies, into the session's mailbox, cursor watch, snapshot
// and codec counters.

#include "egfx/pipeline.hpp"
#include "framebuffer/framebuffer.hpp"
#include "graphics.hpp"
#include "rdp_engine/session.hpp"
#include "runtime/watch.hpp"

namespace rdp_engine::session {

// The outlets a batch goes to.
struct GraphicsOutlets {
    const framebuffer::SharedFramebuffer& framebuffer;
    framebuffer::SurfaceMailbox& mailbox;
    runtime::WatchSender<session_core::session::SharedCursor>& cursor;
    RdpSnapshot& snapshot;
    stats::CodecPixels& codecs;
};

// Publishes one batch and empties it. True when the snapshot changed in a
// way to publish at once (the pointer was hidden or shown).
bool publish_effects(graphics::Effects& effects, GraphicsOutlets outlets);

// Adds the pipeline's tallies. True when a new output size went into the
// details (publish at once).
bool publish_tallies(egfx::Tallies tallies, GraphicsOutlets outlets);

}  // namespace rdp_engine::session
