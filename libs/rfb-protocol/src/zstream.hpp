#pragma once
// Byte helpers shared by the Apple pasteboard, file-copy and extended
// clipboard formats: zlib compression with bounded output and big-endian
// appends. Private to the library: zlib stays out of the public headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "runtime/result.hpp"

namespace rfb_protocol::zstream {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// --- big-endian appends (reads are in wire.hpp) -------------------------

inline void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
inline void put64(Bytes& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
inline void put_bytes(Bytes& out, ByteSpan bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void put_bytes(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
inline ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- compression ----------------------------------------------------------

// A zlib stream (header, level 6) of all of `input`, ended with a sync flush
// and no final block: the receiver can inflate it without a stream end. The
// output buffer starts at 1.5 times the input plus 64 bytes and doubles.
runtime::Result<Bytes, ProtocolError> deflate_sync_flush(ByteSpan input, const char* subject);

// One complete zlib stream (header, level 6, Z_FINISH). The output buffer
// starts at half the input plus 64 bytes and grows by its size (>= 64).
runtime::Result<Bytes, ProtocolError> deflate_finished(ByteSpan input, const char* subject);

// A zlib inflate stream that lives across calls (one per transfer or
// connection). Move-only; the zlib state is freed on destruction.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates all of `input` with a sync flush and succeeds only when the
    // stream reports no error, every input byte was consumed and exactly
    // `expected` bytes came out. Output memory grows with what the stream
    // actually produces (never beyond expected + 1), so a small hostile
    // input that declares a large size cannot make us reserve that size.
    // `require_all_input`: a trailing remainder of input is a failure.
    runtime::Result<Bytes, ProtocolError> inflate_exact(ByteSpan input, std::size_t expected,
                                                        bool require_all_input,
                                                        const char* subject);

    // Inflates until the stream ends or the input is used up and no more
    // output comes, in steps of at most `step` output bytes. More than
    // `limit` bytes of output fail with LimitExceeded(`limit_subject`); a
    // stream error with Malformed(`subject`). At most limit + 1 bytes are
    // ever held.
    runtime::Result<Bytes, ProtocolError> inflate_bounded(ByteSpan input, std::size_t limit,
                                                          std::size_t step,
                                                          const char* limit_subject,
                                                          const char* subject);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace rfb_protocol::zstream
