#pragma once
// zlib inflate streams of the decoder (zlib format, sync flush).

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "rfb_protocol/decoder.hpp"

namespace rfb_protocol::decoder::detail {

class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    struct Progress {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool error = false;       // corrupt data or no memory
        bool stream_end = false;  // the zlib stream finished
    };
    // Inflates from `in` into `out` with a sync flush.
    Progress inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                     std::size_t out_len);

  private:
    z_stream zs_{};
    bool ready_ = false;
};

}  // namespace rfb_protocol::decoder::detail
