/*
 * Compresses whole buffers with zlib and inflates streams whose state lasts between calls. Both
 * compression functions share one loop that creates and ends its own z_stream, so their outputs
 * are independent. An Inflater owns one inflate stream that both of its methods advance through
 * the same step helper, so input must arrive in stream order, and a failed call does not rewind
 * it. The inflate loops grow their output gradually and normally allow one byte beyond the
 * permitted size, which exposes excess output.
 */
#include "zstream.hpp"

#include "inflate_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace rfb_protocol::zstream {

using runtime::Err;

namespace {

// zlib counts in uInt; feed it in chunks no larger than that.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max() / 2;

// Grows the output by its current size (at least 64 bytes) whenever it fills.
runtime::Result<Bytes, ProtocolError> deflate_all(ByteSpan input, int flush, std::size_t initial,
                                                  const char* subject) {
    // Zero initialization leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream zs{};
    if (deflateInit(&zs, 6) != Z_OK) return Err{ProtocolError::malformed(subject)};
    Bytes out(initial);
    std::size_t produced = 0;
    std::size_t consumed = 0;
    int rc = Z_OK;
    for (;;) {
        // Room is made before each call, because deflate cannot progress with no output space.
        if (produced == out.size()) {
            out.resize(out.size() + std::max<std::size_t>(out.size(), 64));
        }
        const std::size_t in_chunk = std::min(input.size() - consumed, kMaxChunk);
        const std::size_t out_chunk = std::min(out.size() - produced, kMaxChunk);
        zs.next_in = const_cast<Bytef*>(input.data() + consumed);
        zs.avail_in = static_cast<uInt>(in_chunk);
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out_chunk);
        // The requested flush is passed only with the chunk that reaches the end of the input;
        // finishing earlier would close the stream before the rest was compressed. If output fills
        // up first, the next rounds still see the last chunk and repeat the same flush, as zlib
        // requires.
        const bool last_chunk = consumed + in_chunk == input.size();
        rc = deflate(&zs, last_chunk ? flush : Z_NO_FLUSH);
        consumed += in_chunk - zs.avail_in;
        produced += out_chunk - zs.avail_out;
        // Z_BUF_ERROR only means that no progress was possible in this call, so the loop goes on
        // with more room.
        if (rc == Z_STREAM_ERROR || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
            deflateEnd(&zs);
            return Err{ProtocolError::malformed(subject)};
        }
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) break;
        } else if (last_chunk && consumed == input.size() && zs.avail_out > 0) {
            // A sync flush is complete once it returns with output room left.
            break;
        }
    }
    deflateEnd(&zs);
    out.resize(produced);
    return out;
}

}  // namespace

runtime::Result<Bytes, ProtocolError> deflate_sync_flush(ByteSpan input, const char* subject) {
    return deflate_all(input, Z_SYNC_FLUSH, input.size() + input.size() / 2 + 64, subject);
}

runtime::Result<Bytes, ProtocolError> deflate_finished(ByteSpan input, const char* subject) {
    return deflate_all(input, Z_FINISH, input.size() / 2 + 64, subject);
}

// Defined here so that the header needs only a forward declaration and does not pull in the
// inflate stream type.
struct Inflater::State {
    inflate::Stream stream;
};

Inflater::Inflater() : state_(std::make_unique<State>()) {}
// The destructor and moves are defaulted after State is complete, as unique_ptr needs the full
// type to delete it. A moved-from Inflater has a null state_, which both inflate methods report as
// malformed.
Inflater::~Inflater() = default;
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;

namespace {
// Output grows in steps of this size while the stream keeps producing.
constexpr std::size_t kGrowStep = 64 * 1024;

struct StepResult {
    bool error;
    bool stream_end;
    std::size_t used_in;
    std::size_t made;
};

// One call of the stream from input[consumed..] into out[produced..];
// advances both positions.
StepResult inflate_step(inflate::Stream& stream, ByteSpan input, std::size_t& consumed, Bytes& out,
                        std::size_t& produced) {
    const auto p = stream.inflate(input.data() + consumed, input.size() - consumed,
                                  out.data() + produced, out.size() - produced);
    consumed += p.consumed;
    produced += p.produced;
    // Returns this call's own counts next to the running totals, so the loops can detect a call
    // that made no progress.
    return {p.error, p.stream_end, p.consumed, p.produced};
}
}  // namespace

runtime::Result<Bytes, ProtocolError> Inflater::inflate_exact(ByteSpan input, std::size_t expected,
                                                              bool require_all_input,
                                                              const char* subject) {
    // The largest size_t value is refused because expected + 1 would wrap to zero.
    if (!state_ || expected == std::numeric_limits<std::size_t>::max()) {
        return Err{ProtocolError::malformed(subject)};
    }
    inflate::Stream& stream = state_->stream;
    const std::size_t cap = expected + 1;  // one spare byte reveals excess output
    Bytes out;
    // For expected = 100000 the cap is 100001: the buffer starts at 65536 bytes and grows to
    // 100001 only after the stream has filled the first step.
    out.resize(std::min(cap, kGrowStep));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        const auto [error, end, used_in, made] =
            inflate_step(stream, input, consumed, out, produced);
        if (error) return Err{ProtocolError::malformed(subject)};
        if (produced > expected) return Err{ProtocolError::malformed(subject)};
        if (end) break;
        if (produced == out.size()) {
            // Full but not beyond `expected`, so below the cap: make room.
            out.resize(std::min(cap, out.size() + kGrowStep));
            continue;
        }
        // Output room is left: the stream has released all it can from the
        // input given so far.
        if (consumed == input.size() || (used_in == 0 && made == 0)) break;
    }
    // Too little output fails here, and too much has already failed in the loop. Without
    // require_all_input, leftover input is accepted, but the caller is not told how much remained.
    if (produced != expected || (require_all_input && consumed != input.size())) {
        return Err{ProtocolError::malformed(subject)};
    }
    out.resize(produced);
    return out;
}

runtime::Result<Bytes, ProtocolError> Inflater::inflate_bounded(ByteSpan input, std::size_t limit,
                                                                std::size_t step,
                                                                const char* limit_subject,
                                                                const char* subject) {
    if (!state_) return Err{ProtocolError::malformed(subject)};
    inflate::Stream& stream = state_->stream;
    // The spare byte is dropped for the largest possible limit, where adding one would wrap.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    // A step of zero would never enlarge the buffer, so the loop could not progress.
    step = std::max<std::size_t>(step, 1);
    Bytes out;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= cap) return Err{ProtocolError::limit(limit_subject)};
            // With limit 10 and step 4 the buffer grows to 4, 8 and then 11 bytes; an eleventh
            // byte of output triggers the limit error below.
            out.resize(out.size() + std::min(step, cap - out.size()));
        }
        const auto [error, end, used_in, made] =
            inflate_step(stream, input, consumed, out, produced);
        if (error) return Err{ProtocolError::malformed(subject)};
        if (produced > limit) return Err{ProtocolError::limit(limit_subject)};
        if (end) break;
        // A full buffer is no reason to stop even when all input is consumed, since the stream may
        // still hold pending output; the next round makes room and asks again. Stopping without a
        // stream end is not an error, so a partial stream returns what it has produced so far.
        if (produced < out.size() && (consumed == input.size() || (used_in == 0 && made == 0))) {
            break;  // input used up and no more output comes
        }
    }
    out.resize(produced);
    return out;
}

}  // namespace rfb_protocol::zstream
