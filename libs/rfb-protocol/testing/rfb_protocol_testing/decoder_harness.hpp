#pragma once
// Test support for the server-message decoder: a byte-stream builder, a
// persistent deflater, a recording sink that keeps a framebuffer, and a
// driver that feeds a stream in chunks under a budget.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rfb_protocol/decoder.hpp"

namespace rfb_protocol {
inline void PrintTo(const ProtocolError& e, std::ostream* os) {
    *os << '"' << e.text() << '"';
}
}  // namespace rfb_protocol

namespace rfb_test {

using namespace rfb_protocol;
using namespace rfb_protocol::decoder;
using Buf = std::vector<std::uint8_t>;

class StreamBuilder {
  public:
    StreamBuilder& u8(std::uint8_t v) { return bytes.push_back(v), *this; }
    StreamBuilder& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    StreamBuilder& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    StreamBuilder& s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    StreamBuilder& raw(const Buf& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    StreamBuilder& str(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    StreamBuilder& update(std::uint16_t count) { return u8(0).u8(0).u16(count); }
    StreamBuilder& rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        std::int32_t enc) {
        return u16(x).u16(y).u16(w).u16(h).s32(enc);
    }
    // A 32-bit little-endian pixel of the default format (red shift 16).
    StreamBuilder& px32(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return u8(b).u8(g).u8(r).u8(0);
    }
    Buf bytes;
};

// One zlib stream across calls; every chunk ends with a sync flush.
class Deflater {
  public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    Buf chunk(const Buf& data);

  private:
    z_stream zs_{};
};
// A complete, finished zlib stream.
Buf deflate_whole(const Buf& data);

// Records sink calls in a normalised form: every pixel write or fill is
// broken into single pixels in call order, so that the record does not
// depend on how the input was split.
class RecordingSink : public DecodeSink {
  public:
    RecordingSink(std::uint32_t width, std::uint32_t height);

    VoidResult set_cursor(const std::optional<CursorImage>& cursor) override;
    VoidResult write_bgra(Rect rect, const std::uint8_t* bgra, std::size_t stride) override;
    VoidResult fill_bgra(Rect rect, BgraWord pixel) override;
    VoidResult copy_rect(Rect dest, std::uint16_t src_x, std::uint16_t src_y) override;
    Result<LentRows> lend_rows(Rect rect) override;
    VoidResult resize(std::uint32_t width, std::uint32_t height) override;
    VoidResult set_displays(const DisplayLayout& layout) override;
    VoidResult set_remote_user(const RemoteUserUpdate& user) override;
    std::size_t hextile_rows_bytes() const override { return defer_rows_bytes; }
    Result<bool> defer_hextile(const hextile::TileRows& rows, Bytes bytes,
                               const WirePixelFormat& format) override;

    void note(std::string event);
    BgraWord pixel(std::uint32_t x, std::uint32_t y) const { return fb[y * width + x]; }

    std::uint32_t width, height;
    std::vector<BgraWord> fb;
    // Normalised call record: one entry per pixel written (x << 48 | y << 32 |
    // BGRA) and, for other calls, kOther | index into `events`.
    static constexpr std::uint64_t kOther = 0xFFFFull << 48;
    std::vector<std::uint64_t> log;
    std::vector<std::string> events;  // the calls that are no pixel writes
    // Rows lent, "x,y WxH": how a decoder cuts lent writes may follow its
    // input, so they are kept apart from the calls every split must repeat.
    std::vector<std::string> lends;
    std::size_t write_calls = 0, fill_calls = 0;
    std::vector<Rect> writes;  // rectangles of write_bgra, as called
    bool lend = true;          // lend framebuffer rows when asked
    // Takes Hextile tile rows in pieces of about this many bytes (0: none)
    // and paints them at once with a hextile::Painter.
    std::size_t defer_rows_bytes = 0;
    std::vector<hextile::TileRows> deferred;  // the rows it took
    std::optional<ProtocolError> fail_with;   // every call fails with this
    std::vector<std::optional<CursorImage>> cursors;
    std::vector<DisplayLayout> layouts;
    std::vector<RemoteUserUpdate> users;
};

// Size and FNV-1a hash of a byte vector, for call records.
std::string digest(const std::vector<std::uint8_t>& bytes);

struct Feed {
    std::size_t chunk = 0;                            // 0: everything at once
    std::size_t first_chunk = 0;                      // a first chunk of this size, then the rest
    DecodeBudget budget = DecodeBudget::unlimited();  // fresh for every call
    bool lend = true;                                 // the sink lends framebuffer rows
    std::size_t defer_hextile = 0;  // the sink paints Hextile rows (RecordingSink)
    // Raw pixels the decoder offers are copied straight into the sink's rows,
    // at most this many bytes at a time, as a reader of the socket would
    // (0: never); the bytes of a pixel cut there go to the input.
    std::size_t in_place = 0;
};

struct Outcome {
    std::vector<std::uint64_t> log;           // sink record (see RecordingSink)
    std::vector<std::string> events;          // sink calls other than pixel writes
    std::vector<std::string> lends;           // rows lent (see RecordingSink)
    std::vector<hextile::TileRows> deferred;  // Hextile rows the sink painted
    std::vector<ServerMessage> messages;
    std::optional<ProtocolError> error;
    std::vector<BgraWord> fb;
    std::uint32_t width = 0, height = 0;
    bool stalled = false;
    std::size_t unread = 0;  // bytes left undecoded at the end
    std::vector<EncodingCount> tally;
    std::vector<std::optional<CursorImage>> cursors;
    std::vector<DisplayLayout> layouts;
    std::vector<RemoteUserUpdate> users;
    std::uint64_t output = 0;  // what the steps said they produced, in all
};

struct Fixture {
    std::string name;
    WirePixelFormat format;
    std::uint32_t width = 64, height = 64;
    ProtocolLimits limits;
    Buf stream;
    // Smallest input budget per call that lets every unit of the stream
    // through (headers and Hextile tiles are taken whole).
    std::uint64_t min_input_budget = 40;
};

Outcome run(const Fixture& f, const Feed& feed = {});
std::string describe(const ServerMessage& m);

inline WirePixelFormat rgb888() {
    return WirePixelFormat{};
}
inline WirePixelFormat rgb565(bool big_endian = false) {
    WirePixelFormat f;
    f.bits_per_pixel = 16;
    f.depth = 16;
    f.big_endian = big_endian;
    f.red_max = 31;
    f.green_max = 63;
    f.blue_max = 31;
    f.red_shift = 11;
    f.green_shift = 5;
    f.blue_shift = 0;
    return f;
}

}  // namespace rfb_test
