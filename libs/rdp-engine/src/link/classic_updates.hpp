#pragma once
// The library's classic graphics and pointer updates, handed to the
// session's classic output: bitmaps, palettes and pointers as the library
// decoded them off the wire. Included only by the link's FreeRDP code.

#include <freerdp/freerdp.h>

namespace rdp_engine::graphics {
class ClassicOutput;
}

namespace rdp_engine::link {

// Defined with the link: the classic output of a connection's context, or
// none.
graphics::ClassicOutput* classic_output(rdpContext* context);

// Points the update and pointer callbacks at the classic output (once the
// connection stands; the library resets them before).
void install_classic_updates(rdpUpdate* update);

}  // namespace rdp_engine::link
