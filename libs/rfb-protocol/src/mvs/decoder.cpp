// MultiVariant payload header, cell state machine and coefficient cache.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "rfb_protocol/mvs.hpp"

namespace rfb_protocol::mvs {

namespace {

// Starting colours for each intra payload, in blue, green, red, alpha order. They are visible if a
// cell sets the reuse bit before any colour has been sent.
constexpr std::array<std::uint8_t, 4> kInitialC0 = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<std::uint8_t, 4> kInitialC1 = {0xFE, 0xD5, 0xB5, 0xFF};
constexpr std::array<std::uint8_t, 4> kInitialC2 = {0x00, 0x00, 0x00, 0xFF};

// Reads 64 bytes from table. The largest scaled step is 255 * 16 = 4080, well within 16 bits.
void load_quantiser(MvsQuantiser& q, const std::uint8_t* table) {
    for (std::size_t i = 0; i < 64; ++i) q[i] = static_cast<std::int16_t>(table[i] * 16);
}

MvsTileOp op_of(MvsTileOp::Kind kind, MvsRect cell) {
    MvsTileOp op;
    op.kind = kind;
    op.rect = cell;
    return op;
}

// Source coordinates are absolute framebuffer positions, like the cell's own.
MvsTileOp copy_op(MvsRect cell, std::uint16_t sx, std::uint16_t sy) {
    MvsTileOp op = op_of(MvsTileOp::Kind::Copy, cell);
    op.src_x = sx;
    op.src_y = sy;
    return op;
}

runtime::Err<ProtocolError> malformed(const char* what) {
    return runtime::Err{ProtocolError::malformed(what)};
}

}  // namespace

// The cache comes from malloc or calloc, so it must be released with free and not with delete.
void detail::FreeDeleter::operator()(void* p) const {
    std::free(p);
}

MvsDecoder::MvsDecoder(const MvsDecoder& other)
    : payload_(other.payload_),
      payload_length_(other.payload_length_),
      records_(other.records_),
      cells_per_row_(other.cells_per_row_),
      fb_width_(other.fb_width_),
      fb_height_(other.fb_height_),
      last_stored_(other.last_stored_),
      last_rendered_(other.last_rendered_),
      luma_q_(other.luma_q_),
      chroma_q_(other.chroma_q_),
      pixels_(other.pixels_),
      update_counter_(other.update_counter_) {
    // Copying a vector does not carry over its spare capacity. Without this, append_payload on a
    // copy made halfway through a payload could reallocate.
    payload_.reserve(static_cast<std::size_t>(payload_length_));
    if (other.cache_ != nullptr) {
        void* p = std::malloc(sizeof(MvsCacheEntry) * kCacheEntries);
        if (p == nullptr) throw std::bad_alloc();
        // The cache has a single owner, so the copy gets its own block. The entries are copied as
        // raw bytes, which requires MvsCacheEntry to stay trivially copyable.
        std::memcpy(p, other.cache_.get(), sizeof(MvsCacheEntry) * kCacheEntries);
        cache_.reset(static_cast<MvsCacheEntry*>(p));
    }
}

// The copy is completed before anything is assigned, so a failed allocation leaves this decoder as
// it was.
MvsDecoder& MvsDecoder::operator=(const MvsDecoder& other) {
    if (this != &other) {
        MvsDecoder copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The coefficient cache is not allocated here but by ensure_cache, when a cell first needs it.
MvsDecoder::MvsDecoder() {
    load_quantiser(luma_q_, kDefaultLumaTable.data());
    load_quantiser(chroma_q_, kDefaultChromaTable.data());
}

// Starts a new payload and must come before append_payload. The length stays 0 until the
// reservation has succeeded, so after a failure append_payload finds no room and takes nothing.
MvsResult<void> MvsDecoder::prepare_payload(std::uint64_t length) {
    payload_.clear();
    payload_length_ = 0;
    if (length > payload_.max_size())
        return runtime::Err{ProtocolError::limit("MultiVariant payload")};
    // Allocation failures are turned into a limit error, so they reach the caller like other
    // protocol errors.
    try {
        payload_.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return runtime::Err{ProtocolError::limit("MultiVariant payload")};
    } catch (const std::length_error&) {
        return runtime::Err{ProtocolError::limit("MultiVariant payload")};
    }
    payload_length_ = length;
    return {};
}

void MvsDecoder::append_payload(std::span<const std::uint8_t> bytes) {
    // Capacity for the whole payload was reserved by prepare_payload, so
    // appending never reallocates (and never throws).
    const std::uint64_t room = payload_length_ - payload_.size();
    // Bytes beyond the announced length are dropped. With 100 announced and 90 held, a chunk of 25
    // adds 10. Because of this cap the size never passes payload_length_, so room cannot wrap.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
    payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

MvsResult<void> MvsDecoder::resize_records(std::uint32_t fb_width, std::uint32_t fb_height) {
    // With an unchanged size the records survive from one payload to the next, which inter updates
    // depend on. A new size discards all of them.
    if (fb_width == fb_width_ && fb_height == fb_height_) return {};
    // Rounds up so that a partial cell at the edge gets its own record: a width of 1921 needs 241.
    // The 64-bit arithmetic keeps the sum and the product from overflowing.
    const std::uint64_t per_row = (std::uint64_t{fb_width} + 7) / 8;
    const std::uint64_t rows = (std::uint64_t{fb_height} + 7) / 8;
    const std::uint64_t cells = per_row * rows;
    if (cells > kMaxTileRecords)
        return runtime::Err{ProtocolError::limit("MultiVariant tile records")};
    try {
        // The new records are built before the old ones are swapped out, and the size fields
        // change last, so a failed allocation keeps the previous records and size together.
        std::vector<MvsTileRecord> fresh(static_cast<std::size_t>(cells));
        records_.swap(fresh);
    } catch (const std::bad_alloc&) {
        return runtime::Err{ProtocolError::limit("MultiVariant tile records")};
    }
    cells_per_row_ = static_cast<std::uint32_t>(per_row);
    fb_width_ = fb_width;
    fb_height_ = fb_height;
    return {};
}

MvsResult<MvsTileState> MvsDecoder::begin(MvsRect rect, std::uint32_t fb_width,
                                          std::uint32_t fb_height) {
    VC_TRY(resize_records(fb_width, fb_height));
    const std::span<const std::uint8_t> p = payload_;
    // The header is parsed from the bytes held at this moment, so the payload should be appended
    // before this call.
    if (p.empty()) return malformed("empty MultiVariant payload");

    MvsTileState st;
    st.rect = rect;
    switch (p[0]) {
        case 0: {
            // Requires the six header bytes and at least one byte of run headers after them.
            if (p.size() <= 6) return malformed("MultiVariant intra header");
            const std::uint32_t offset =
                (std::uint32_t{p[3]} << 16) | (std::uint32_t{p[4]} << 8) | p[5];
            // The offset counts from the start of the payload and must lie after the header. Bytes
            // 00 01 2C place the data stream at byte 300.
            if (offset < 6 || offset >= p.size()) return malformed("MultiVariant stream offset");
            // Stays in this mode until the first DCT cell switches it to IntraDct, which tells
            // step_intra that last_dct_record is valid.
            st.mode = MvsTileState::Mode::IntraNoDct;
            st.t1 = p[1];
            st.t2 = p[2];
            // The first bit of the run-header stream is not used.
            st.run_reader = BitReader(p, 6 * 8 + 1);
            st.data_reader = BitReader(p, std::uint64_t{offset} * 8);
            st.c0 = kInitialC0;
            st.c1 = kInitialC1;
            st.c2 = kInitialC2;
            // Only intra payloads advance the counter. step_inter compares the stamps to find out
            // whether two cells were last written by the same intra payload.
            ++update_counter_;
            break;
        }
        case 1:
            if (p.size() <= 3) return malformed("MultiVariant inter header");
            st.mode = MvsTileState::Mode::Inter;
            st.q1 = p[1];
            st.q2 = p[2];
            // Inter payloads have a single stream, right after the type byte and the two chroma
            // limits.
            st.data_reader = BitReader(p, 3 * 8);
            break;
        case 2:
            // One type byte plus two tables of 64 bytes.
            if (p.size() != 129) return malformed("MultiVariant quantization update length");
            load_quantiser(luma_q_, p.data() + 1);
            load_quantiser(chroma_q_, p.data() + 65);
            st.mode = MvsTileState::Mode::Finished;
            // There are no cells and no end marker to read, so step reports the end at once.
            st.finished = true;
            return st;
        default:
            return malformed("MultiVariant update type");
    }
    // An empty rectangle has no cells, but the next step still expects the end marker.
    st.finished = rect.width == 0 || rect.height == 0;
    return st;
}

MvsResult<MvsTileOp> MvsDecoder::step(MvsTileState& st, TileScratch scratch) {
    // Further calls after the end keep returning End and read nothing.
    if (st.ended || st.mode == MvsTileState::Mode::Finished) {
        st.ended = true;
        return op_of(MvsTileOp::Kind::End, {});
    }
    // The readers hold no reference that outlives a call: the payload
    // buffer may have moved since the last step.
    st.run_reader.attach(payload_);
    st.data_reader.attach(payload_);
    const bool inter = st.mode == MvsTileState::Mode::Inter;

    // The marker follows the last cell at the current bit position, without byte alignment. ended
    // is set only after it has matched.
    if (st.finished) {
        BitReader& r = st.data_reader;
        if (inter) {
            const std::uint32_t marker = r.get(24);
            VC_TRY(r.status());
            if (marker != 0x6D7673) return malformed("MultiVariant end marker");  // "mvs"
        } else {
            const std::uint32_t marker = r.get(8);
            VC_TRY(r.status());
            if (marker != 0x6D) return malformed("MultiVariant intra end marker");  // 'm'
        }
        st.ended = true;
        return op_of(MvsTileOp::Kind::End, {});
    }

    // Added in 32 bits so that a position past 65535 is noticed before it is narrowed to 16.
    const std::uint32_t ax = std::uint32_t{st.rect.x} + st.cell_x;
    const std::uint32_t ay = std::uint32_t{st.rect.y} + st.cell_y;
    if (ax > 0xFFFF || ay > 0xFFFF)
        return runtime::Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
    // Records form a grid of 8x8 framebuffer cells. With 240 cells per row, a rectangle at 13,16
    // and a cell offset of 8,8 gives column 1 + 1 and row 2 + 1, so index 722.
    const std::uint64_t index = std::uint64_t{st.rect.x / 8u + st.cell_x / 8u} +
                                std::uint64_t{cells_per_row_} * (st.rect.y / 8u + st.cell_y / 8u);
    // The rectangle may reach outside the framebuffer, so the index has to be checked before the
    // step functions use it.
    if (index >= records_.size()) return malformed("MultiVariant tile index");

    MvsRect cell;
    cell.x = static_cast<std::uint16_t>(ax);
    cell.y = static_cast<std::uint16_t>(ay);
    // Cells at the right and bottom edges are cut to the rectangle: a width of 20 gives 8, 8 and
    // 4. The coded data still describes a full 8x8 cell.
    cell.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(8, st.rect.width - st.cell_x));
    cell.height =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(8, st.rect.height - st.cell_y));

    auto op = inter ? step_inter(st, cell, static_cast<std::uint32_t>(index))
                    : step_intra(st, scratch, cell, static_cast<std::uint32_t>(index));
    // On an error the cell position does not advance, although the bit readers may already have
    // moved.
    if (op.is_err()) return op;

    // Must be saved before the position moves on, because a copy run takes its source from here.
    st.prev_x = st.cell_x;
    st.prev_y = st.cell_y;
    // 32 bits keep the addition from wrapping for rectangles close to 65535 wide.
    const std::uint32_t next_x = std::uint32_t{st.cell_x} + 8;
    if (next_x < st.rect.width) {
        st.cell_x = static_cast<std::uint16_t>(next_x);
    } else {
        st.cell_x = 0;
        const std::uint32_t next_y = std::uint32_t{st.cell_y} + 8;
        if (next_y < st.rect.height)
            st.cell_y = static_cast<std::uint16_t>(next_y);
        else
            st.finished = true;
    }
    return op;
}

// Handles one cell from two streams: run headers give the kind and its repeat count, and the data
// stream gives the content. A run carries on across the end of a cell row.
MvsResult<MvsTileOp> MvsDecoder::step_intra(MvsTileState& st, TileScratch scratch, MvsRect cell,
                                            std::uint32_t index) {
    if (st.cells_left == 0) {
        BitReader& r = st.run_reader;
        const auto kind = static_cast<std::uint8_t>(r.get(3));
        std::uint32_t count = 1;
        // Count codes grow with the run: no bit means 1, the 4-bit field gives 2 to 16, and the
        // value 15 moves on to bytes with 7 payload bits each. Bytes 0x85 and 0x02 give 5 + 256 +
        // 17 = 278. The third byte uses all 8 bits and has no continuation flag.
        if (r.bit()) {
            const std::uint32_t n = r.get(4);
            if (n < 15) {
                count = n + 2;
            } else {
                const std::uint32_t b0 = r.get(8);
                if (b0 < 128) {
                    count = b0 + 17;
                } else {
                    const std::uint32_t b1 = r.get(8);
                    if (b1 < 128) {
                        count = (b0 & 127) + 128 * b1 + 17;
                    } else {
                        const std::uint32_t b2 = r.get(8);
                        count = (b0 & 127) + 128 * (b1 & 127) + 16384 * b2 + 17;
                    }
                }
            }
        }
        // Checked before the run is stored, so the zeros of a failed reader cannot begin a run.
        VC_TRY(r.status());
        st.run_kind = kind;
        st.cells_left = count;
    }
    // Every count form yields at least 1, so this cannot wrap.
    --st.cells_left;

    MvsTileRecord& record = records_[index];
    // Each intra cell is stamped and loses its old copy tag, so step_inter cannot repeat a copy
    // from an earlier payload. The coefficients are left alone here.
    record.update_counter = update_counter_;
    record.copy_tag = 0;
    BitReader& data = st.data_reader;

    switch (st.run_kind) {
        case 0:
            std::fill(scratch.begin(), scratch.end(), std::uint8_t{0xFF});
            return op_of(MvsTileOp::Kind::Write, cell);
        case 1: {
            // Copy of the previous cell of this rectangle (the cell itself
            // for the first one). Both lie inside the rectangle, so the
            // coordinates fit in 16 bits.
            const auto sx = static_cast<std::uint16_t>(st.rect.x + st.prev_x);
            const auto sy = static_cast<std::uint16_t>(st.rect.y + st.prev_y);
            // Index 0 has no record before it, and subtracting 1 would wrap.
            if (index != 0) {
                record.copy_tag = 1;
                record.copy_source = index - 1;
                record.copy_x = sx;
                record.copy_y = sy;
            }
            return copy_op(cell, sx, sy);
        }
        case 2: {
            // The first test protects the subtraction of 8, the second the index of the source
            // record.
            if (cell.y < 8 || index < cells_per_row_)
                return malformed("MultiVariant upper-tile copy");
            const auto sy = static_cast<std::uint16_t>(cell.y - 8);
            record.copy_tag = 1;
            record.copy_source = index - cells_per_row_;
            record.copy_x = cell.x;
            record.copy_y = sy;
            return copy_op(cell, cell.x, sy);
        }
        case 3:
            decode_bw_tile(data, scratch);
            VC_TRY(data.status());
            return op_of(MvsTileOp::Kind::Write, cell);
        case 4:
            // The colours live in the tile state, so later cells of the same payload can reuse
            // them.
            decode_color_tile(data, st.c0, st.c1, st.c2, scratch);
            VC_TRY(data.status());
            return op_of(MvsTileOp::Kind::Write, cell);
        case 5: {
            const MvsTileRecord* previous = nullptr;
            if (st.mode == MvsTileState::Mode::IntraDct && st.last_dct_record < records_.size())
                previous = &records_[st.last_dct_record];
            // The record is filled with untransformed coefficients, which is what refinement
            // needs. st.coefficients stays in the state because the next DCT cell predicts its DC
            // values from it.
            VC_TRY(decode_normal_dct(data, st.t1, st.t2, st.coefficients, previous, record));
            transform(st.coefficients);
            st.mode = MvsTileState::Mode::IntraDct;
            st.last_dct_record = index;
            return op_of(MvsTileOp::Kind::Render, cell);
        }
        case 6: {
            VC_TRY(ensure_cache());
            // The entry number comes from the data stream, not from the run headers.
            const std::uint32_t entry = data.get(16);
            VC_TRY(data.status());
            return render_cache_op(cell, entry);
        }
        default: {  // 7: the entry after the last rendered one
            VC_TRY(ensure_cache());
            // Guards the addition below against wrapping to 0.
            if (last_rendered_ == std::numeric_limits<std::uint64_t>::max())
                return runtime::Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
            return render_cache_op(cell, last_rendered_ + 1);
        }
    }
}

// Handles one inter cell, choosing by a 2-bit code. It reads the records left by intra payloads
// and does not change them, so repeated refinements start from the same coarse values.
MvsResult<MvsTileOp> MvsDecoder::step_inter(MvsTileState& st, MvsRect cell, std::uint32_t index) {
    BitReader& r = st.data_reader;
    const std::uint32_t code = r.get(2);
    VC_TRY(r.status());
    const MvsTileRecord& record = records_[index];
    switch (code) {
        case 0:  // 00: unchanged
            return op_of(MvsTileOp::Kind::Unchanged, cell);
        case 2: {  // 10: repeat the intra copy, if its source is still current
            // If a later intra payload rewrote only one of the two cells, the stamps differ and
            // the cell is left unchanged.
            if (record.copy_tag == 1 && record.copy_source < records_.size() &&
                records_[record.copy_source].update_counter == record.update_counter)
                return copy_op(cell, record.copy_x, record.copy_y);
            return op_of(MvsTileOp::Kind::Unchanged, cell);
        }
        case 3: {  // 11: cache reference
            VC_TRY(ensure_cache());
            std::uint64_t entry;
            // A set bit selects the entry after the last rendered one; otherwise 16 bits name it.
            if (r.bit()) {
                if (last_rendered_ == std::numeric_limits<std::uint64_t>::max())
                    return runtime::Err{ProtocolError::of(ProtocolErrorKind::DimensionsOverflow)};
                entry = last_rendered_ + 1;
            } else {
                entry = r.get(16);
            }
            // One check covers both branches, and it must come before the entry is used, since a
            // failed read yields 0.
            VC_TRY(r.status());
            return render_cache_op(cell, entry);
        }
        default: {  // 01: refinement of the cell's coarse DCT
            // Must precede store_cache, which without a cache would still advance its counter but
            // drop the block.
            VC_TRY(ensure_cache());
            if (record.has_coefficients != 1)
                return malformed("MultiVariant refinement without coefficients");
            VC_TRY_ASSIGN(const MvsCoefficients block, decode_partial_dct(r, st.q1, st.q2, record));
            // The block is cached before dequantisation, and render_cache runs transform again on
            // replay. Storing does not move last_rendered_.
            store_cache(block);
            transform(block);
            return op_of(MvsTileOp::Kind::Render, cell);
        }
    }
}

MvsResult<MvsTileOp> MvsDecoder::render_cache_op(MvsRect cell, std::uint64_t entry) {
    // A missing entry is not an error: the cell simply keeps its pixels.
    return op_of(render_cache(entry) ? MvsTileOp::Kind::Render : MvsTileOp::Kind::Unchanged, cell);
}

// ---- coefficient cache ----

MvsResult<void> MvsDecoder::ensure_cache() {
    // Allocated once and then kept, so entries remain available to later payloads.
    if (cache_ != nullptr) return {};
    // All-zero bytes are 65000 absent entries.
    void* p = std::calloc(kCacheEntries, sizeof(MvsCacheEntry));
    if (p == nullptr) return runtime::Err{ProtocolError::limit("MultiVariant coefficient cache")};
    cache_.reset(static_cast<MvsCacheEntry*>(p));
    return {};
}

std::uint64_t MvsDecoder::store_cache(const MvsCoefficients& block) {
    std::uint64_t n = last_stored_ + 1;
    // The cache works as a ring: after entry 64999 comes entry 1, which overwrites the oldest
    // block.
    if (n >= kCacheEntries) n = 1;  // entry 0 is never written
    last_stored_ = n;
    if (cache_ == nullptr) return n;  // no cache yet: callers ensure it first
    MvsCacheEntry& e = cache_[n];
    e.present = 1;
    // Values are narrowed to 8 bits. Luma keeps all 64 positions, while chroma keeps just the
    // first ones in scan order, as many as the entry has room for.
    for (std::size_t k = 0; k < 64; ++k) e.luma[k] = static_cast<std::int8_t>(block.y[kZigZag[k]]);
    for (std::size_t k = 0; k < e.cb.size(); ++k)
        e.cb[k] = static_cast<std::int8_t>(block.cb[kZigZag[k]]);
    for (std::size_t k = 0; k < e.cr.size(); ++k)
        e.cr[k] = static_cast<std::int8_t>(block.cr[kZigZag[k]]);
    return n;
}

bool MvsDecoder::render_cache(std::uint64_t entry) {
    // The range test must come before the lookup, because a 16-bit entry number can reach 65535
    // while the cache has 65000 entries.
    if (cache_ == nullptr || entry >= kCacheEntries || cache_[entry].present == 0) return false;
    const MvsCacheEntry& e = cache_[entry];
    MvsCoefficients block{};
    // Undoes the scan order of store_cache. Chroma positions that the entry does not hold stay
    // zero.
    for (std::size_t k = 0; k < 64; ++k) block.y[kZigZag[k]] = e.luma[k];
    for (std::size_t k = 0; k < e.cb.size(); ++k) block.cb[kZigZag[k]] = e.cb[k];
    for (std::size_t k = 0; k < e.cr.size(); ++k) block.cr[kZigZag[k]] = e.cr[k];
    transform(block);
    // Moves only when an entry was found, so after a miss the next relative reference asks for the
    // same entry again.
    last_rendered_ = entry;
    return true;
}

}  // namespace rfb_protocol::mvs
