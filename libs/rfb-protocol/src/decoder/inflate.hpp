#pragma once
// The decoder's inflate streams (zlib format, sync flush): the library's one
// inflate step, owned through the scratch.

#include "inflate_stream.hpp"
#include "rfb_protocol/decoder.hpp"

namespace rfb_protocol::decoder::detail {

class Inflater : public inflate::Stream {};

}  // namespace rfb_protocol::decoder::detail
