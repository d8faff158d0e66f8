/*
 * Adds graphics results to the session's counters and hands them to the outlets. Neither function
 * sends the snapshot: the return value tells the caller whether to do so at once, and counter
 * growth alone returns false.
 */
#include "session/effects.hpp"

#include <limits>

namespace rdp_engine::session {

namespace {

void add_saturating(std::uint64_t& to, std::uint64_t value) {
    // Compares with the room left, because the sum itself could wrap: at 5 below the maximum,
    // adding 9 gives the maximum, not 3.
    to = value > std::numeric_limits<std::uint64_t>::max() - to
             ? std::numeric_limits<std::uint64_t>::max()
             : to + value;
}

}  // namespace

bool publish_effects(graphics::Effects& e, GraphicsOutlets out) {
    if (e.empty()) return false;
    add_saturating(out.snapshot.rectangles, e.rectangles);
    add_saturating(out.snapshot.pixels, e.pixels);
    out.codecs.add(e.codecs);
    // The batch object is reused, so what was counted is zeroed or the next call would add it
    // again.
    e.rectangles = 0;
    e.pixels = 0;
    e.codecs = stats::CodecPixels{};
    if (e.damage.count() > 0) {
        const std::uint64_t generation = out.framebuffer.read()->generation();
        out.mailbox.publish_damage(generation, e.damage.rects());
        e.damage.clear();
    }
    if (e.pointer_position) {
        out.mailbox.publish_pointer_position(e.pointer_position->first, e.pointer_position->second);
        e.pointer_position.reset();
    }
    if (e.cursor) {
        out.cursor.send(std::move(*e.cursor));
        e.cursor.reset();
    }
    bool changed = false;
    if (e.visibility != graphics::Visibility::Unchanged) {
        const bool hidden = e.visibility == graphics::Visibility::Hidden;
        // Hiding a pointer the snapshot already shows as hidden is no change and asks for no
        // publish.
        if (hidden != out.snapshot.pointer_hidden) {
            out.snapshot.pointer_hidden = hidden;
            changed = true;
        }
        e.visibility = graphics::Visibility::Unchanged;
    }
    return changed;
}

bool publish_tallies(egfx::Tallies t, GraphicsOutlets out) {
    add_saturating(out.snapshot.rectangles, t.rectangles);
    add_saturating(out.snapshot.pixels, t.pixels);
    out.codecs.add(t.codecs);
    if (!t.output_size) return false;
    const Size32 size{t.output_size->first, t.output_size->second};
    // A repeated size returns false, but the counters above have still been added.
    if (out.snapshot.details.gfx_output == size) return false;
    out.snapshot.details.gfx_output = size;
    return true;
}

}  // namespace rdp_engine::session
