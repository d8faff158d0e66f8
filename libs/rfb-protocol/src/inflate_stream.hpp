#pragma once
// The one inflate step of the library: a zlib-format stream that lives
// across calls and keeps its history (every persistent RFB stream, file-copy
// chunks, pasteboard scraps, cursors, clipboard payloads). ISA-L decodes the
// deflate data; the two-byte zlib header is checked here the way zlib checks
// it, and the Adler-32 trailer by ISA-L. Deflating stays with zlib.
//
// With the cross-check switched on (tests and fuzz targets), every stream
// also runs zlib on the same bytes and stops the program when a byte or the
// stream end differs, or ISA-L refuses what zlib decodes. After zlib refuses
// a stream nothing more is compared: ISA-L checks a block's Huffman tables
// less strictly and may decode a broken stream on.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rfb_protocol::inflate {

class Stream {
  public:
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    struct Progress {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool error = false;  // corrupt data (or a preset dictionary); what was produced is void
        bool stream_end = false;  // the zlib stream finished, trailer checked
    };
    // Inflates from `in` into `out` as far as both allow (zlib's sync flush:
    // everything the input determines comes out while there is room).
    Progress inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                     std::size_t out_len);

  private:
    struct State;
    struct Shadow;
    std::unique_ptr<State> state_;
    std::unique_ptr<Shadow> shadow_;
};

// Streams made while this is on compare themselves with zlib.
void set_cross_check(bool on);
bool cross_check();

}  // namespace rfb_protocol::inflate
