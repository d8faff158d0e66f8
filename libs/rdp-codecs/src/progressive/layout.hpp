#pragma once
// Where the bands of a tile component lie: the classic RemoteFX layout or
// the reduce-extrapolate one (whose level sizes are 33 + 31, 17 + 16 and
// 9 + 8 values a line).

#include <array>

#include "rdp_codecs/progressive/progressive.hpp"
#include "remotefx/blocks.hpp"

namespace rdp_codec::progressive {

using remotefx::BandLayout;
using Layout = std::array<BandLayout, kBands>;

inline constexpr Layout kReduceExtrapolateBands{{{0, 1023},
                                                 {1023, 1023},
                                                 {2046, 961},
                                                 {3007, 272},
                                                 {3279, 272},
                                                 {3551, 256},
                                                 {3807, 72},
                                                 {3879, 72},
                                                 {3951, 64},
                                                 {4015, 81}}};

inline const Layout& band_layout(bool reduce_extrapolate) {
    return reduce_extrapolate ? kReduceExtrapolateBands : remotefx::kClassicBands;
}

}  // namespace rdp_codec::progressive
