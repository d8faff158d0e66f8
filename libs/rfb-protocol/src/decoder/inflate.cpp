/*
 * Deletes an Inflater here, where its type is complete, for its owner.
 */
#include "decoder/inflate.hpp"

namespace rfb_protocol::decoder::detail {

void InflaterDelete::operator()(Inflater* p) const noexcept {
    delete p;
}

}  // namespace rfb_protocol::decoder::detail
