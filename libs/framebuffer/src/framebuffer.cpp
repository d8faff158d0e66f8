/*
 * Holds the pixels of a session, arbitrates access to them and reports what changed. An allocator
 * supplies storage, which is checked against the stride and size before a framebuffer uses it, and
 * the drawing calls then bound each rectangle against that size. The lock keeps readers and
 * resizes away from pixel writers, while the mailbox has a mutex of its own, so publishing damage
 * never touches the framebuffer lock. Damage is merged into a short list in both the accumulator
 * and the mailbox by the same routine. A producer writes pixels first and publishes afterwards; a
 * drain empties the record and re-arms the wake.
 */
#include "framebuffer/framebuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace framebuffer {

using runtime::Err;
using runtime::Result;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Returns true on overflow, in which case `out` holds the wrapped value and must not be used. The
// operands are taken by value, so `out` may be the same variable as one of them.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_mul_overflow(a, b, &out);
}
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return __builtin_add_overflow(a, b, &out);
}

// The edges are 64-bit sums, so they can be compared without wrapping: x = 4294967290 with width
// 10 gives 4294967300, which is above the 32-bit maximum and is refused.
bool edges_fit(const Rect& r) {
    return r.right() <= kU32Max && r.bottom() <= kU32Max;
}

// Edges are exclusive, so a rectangle may end exactly at the width or height, and an empty one may
// even start there.
bool inside(const Rect& r, std::uint32_t width, std::uint32_t height) {
    return edges_fit(r) && r.right() <= width && r.bottom() <= height;
}

// `outer` covers every pixel of `inner`.
bool contains(const Rect& outer, const Rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && outer.right() >= inner.right() &&
           outer.bottom() >= inner.bottom();
}

// Overlapping, or sharing an edge or a corner.
bool touches(const Rect& a, const Rect& b) {
    // The comparisons are inclusive so that neighbours merge too: {0, 0, 10, 10} and {10, 10, 5,
    // 5} share only the corner (10, 10), yet count as touching and become {0, 0, 15, 15}.
    return a.x <= b.right() && b.x <= a.right() && a.y <= b.bottom() && b.y <= a.bottom();
}

// Both rectangles' edges fit in 32 bits, so the box's do too.
Rect bounding_box(const Rect& a, const Rect& b) {
    const std::uint64_t left = std::min(a.x, b.x);
    const std::uint64_t top = std::min(a.y, b.y);
    const std::uint64_t right = std::max(a.right(), b.right());
    const std::uint64_t bottom = std::max(a.bottom(), b.bottom());
    return Rect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// Merges a non-empty `rect` (edges within 32 bits) into the list: ignored
// when a listed rectangle contains it; otherwise it absorbs every listed
// rectangle it overlaps or touches, rescanning after each merge, and is
// appended. A full list collapses into the bounding box of all and the new
// rectangle; the return value tells whether that happened.
bool merge_into(std::array<Rect, kMaxDamageRects>& list, std::uint32_t& count, Rect rect) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (contains(list[i], rect)) return false;
    }
    // A merge enlarges `rect`, so entries already passed over may now touch it and the scan
    // restarts. With {0, 0, 10, 10} and {30, 0, 10, 10} listed, adding {10, 0, 20, 10} first gives
    // {0, 0, 30, 10}, then reaches the second entry and ends as {0, 0, 40, 10}. Each merge removes
    // one entry, so the loop ends.
    bool merged = true;
    while (merged) {
        merged = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (touches(list[i], rect)) {
                rect = bounding_box(list[i], rect);
                // Closes the gap by shifting the tail down one place; copying forwards is right
                // because the destination starts before the source.
                std::copy(list.begin() + i + 1, list.begin() + count, list.begin() + i);
                --count;
                merged = true;
                break;
            }
        }
    }
    // The list can only be full here if nothing merged, since each merge frees a place. Collapsing
    // therefore keeps the append below within the array.
    if (count == kMaxDamageRects) {
        for (std::uint32_t i = 0; i < count; ++i) rect = bounding_box(rect, list[i]);
        list[0] = rect;
        count = 1;
        return true;
    }
    list[count++] = rect;
    return false;
}

std::unique_ptr<HeapPixels> allocate_heap(std::uint64_t length, std::uint64_t stride) {
    if (length > std::numeric_limits<std::size_t>::max()) return nullptr;
    return HeapPixels::zeroed(static_cast<std::size_t>(length), stride);
}

}  // namespace

// The switch has no default, and the text after it answers for values that match no enumerator.
std::string_view error_text(FramebufferError error) {
    switch (error) {
        case FramebufferError::DimensionsOverflow:
            return "framebuffer dimensions overflow addressable memory";
        case FramebufferError::RectOutside:
            return "rectangle is outside the framebuffer";
        case FramebufferError::SourceStrideTooSmall:
            return "source stride is smaller than one rectangle row";
        case FramebufferError::SourceTooShort:
            return "source data is shorter than the declared rectangle";
        case FramebufferError::StorageUnavailable:
            return "the platform could not provide pixel storage";
    }
    return "unknown framebuffer error";
}

// ---- storage and allocators ----

namespace {
constexpr std::align_val_t kHeapAlignment{64};
// From this size on pixel storage is mapped rather than allocated.
constexpr std::size_t kMappedPixels = 1u << 20;
}  // namespace

std::unique_ptr<HeapPixels> HeapPixels::zeroed(std::size_t length, std::uint64_t stride) {
    return zeroed_aligned(length, stride, static_cast<std::size_t>(kHeapAlignment));
}

// Picks one of two sources of zeroed memory, by size and alignment, and records the choice so that
// the destructor can release it the same way.
std::unique_ptr<HeapPixels> HeapPixels::zeroed_aligned(std::size_t length, std::uint64_t stride,
                                                       std::size_t alignment) {
    // The raised value is also the one stored in the object, because the aligned `operator delete`
    // must be given the alignment used to allocate.
    alignment = std::max(alignment, static_cast<std::size_t>(kHeapAlignment));
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // `mmap` promises page alignment and no more, so a stricter alignment has to use `operator
    // new` even for large sizes. The size threshold also keeps a zero length, which `mmap`
    // rejects, out of this branch.
    if (length >= kMappedPixels && alignment <= page) {
        void* mapped =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        return std::unique_ptr<HeapPixels>(
            new HeapPixels(static_cast<std::uint8_t*>(mapped), length, stride, alignment, true));
    }
    // One byte at least, so that an empty framebuffer still has an address.
    void* memory = ::operator new (std::max<std::size_t>(length, 1), std::align_val_t{alignment},
                                   std::nothrow);
    if (memory == nullptr) return nullptr;
    // Memory from `operator new` is uninitialised, unlike an anonymous mapping, so the zero fill
    // has to be done by hand on this path.
    std::memset(memory, 0, std::max<std::size_t>(length, 1));
    return std::unique_ptr<HeapPixels>(
        new HeapPixels(static_cast<std::uint8_t*>(memory), length, stride, alignment, false));
}

// Mapped and allocated memory need different release calls, and `munmap` needs the length that was
// mapped.
HeapPixels::~HeapPixels() {
    if (mapped_)
        ::munmap(data_, length_);
    else
        ::operator delete (data_, std::align_val_t{alignment_});
}

Result<std::unique_ptr<PixelStorage>, FramebufferError> HeapPixelAllocator::allocate(
    std::uint32_t width, std::uint32_t height) {
    const std::uint64_t stride = std::uint64_t{width} * 4;
    std::uint64_t length = 0;
    // The stride itself cannot overflow, as 32 bits times 4 fits in 64, but the product with the
    // height can. A 1920 × 1080 picture has a stride of 7680 and needs 8294400 bytes.
    if (mul_overflows(stride, height, length) || length > std::numeric_limits<std::size_t>::max())
        return Err{FramebufferError::DimensionsOverflow};
    auto pixels = allocate_heap(length, stride);
    if (!pixels) return Err{FramebufferError::StorageUnavailable};
    return std::unique_ptr<PixelStorage>(std::move(pixels));
}

// The mask arithmetic in `allocate` works only for powers of two, so other values are rounded up:
// 0 becomes 4, 100 becomes 128 and 256 stays as it is.
AlignedPixelAllocator::AlignedPixelAllocator(std::uint64_t row_alignment)
    : row_alignment_(
          std::max<std::uint64_t>(std::bit_ceil(std::max<std::uint64_t>(row_alignment, 1)), 4)) {}

Result<std::unique_ptr<PixelStorage>, FramebufferError> AlignedPixelAllocator::allocate(
    std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;
    std::uint64_t rounded = 0;
    if (add_overflows(row, row_alignment_ - 1, rounded))
        return Err{FramebufferError::DimensionsOverflow};
    // Adding the alignment less one and clearing the low bits rounds up. With width 100 and
    // alignment 256, the row is 400 bytes, the sum 655 and the stride 512.
    const std::uint64_t stride = rounded & ~(row_alignment_ - 1);
    std::uint64_t length = 0;
    if (mul_overflows(stride, height, length) || length > std::numeric_limits<std::size_t>::max())
        return Err{FramebufferError::DimensionsOverflow};
    // A picture with no rows or no columns still gets one alignment unit of memory.
    length = std::max(length, row_alignment_);
    if (row_alignment_ > std::numeric_limits<std::size_t>::max() / 2)
        return Err{FramebufferError::StorageUnavailable};
    auto pixels = HeapPixels::zeroed_aligned(static_cast<std::size_t>(length), stride,
                                             static_cast<std::size_t>(row_alignment_));
    if (!pixels) return Err{FramebufferError::StorageUnavailable};
    return std::unique_ptr<PixelStorage>(std::move(pixels));
}

// ---- framebuffer ----

Framebuffer::Framebuffer(std::shared_ptr<PixelAllocator> allocator,
                         std::unique_ptr<PixelStorage> storage, std::uint32_t width,
                         std::uint32_t height)
    : allocator_(std::move(allocator)),
      storage_(std::move(storage)),
      stride_(storage_->stride()),
      width_(width),
      height_(height) {}

// Checks what the allocator hands over instead of relying on its contract, because the offset
// arithmetic of the drawing methods assumes rows of at least width × 4 bytes and storage of at
// least stride × height. The stride is the allocator's choice and may be larger than the row.
Result<std::unique_ptr<PixelStorage>, FramebufferError> Framebuffer::checked_allocate(
    PixelAllocator& allocator, std::uint32_t width, std::uint32_t height) {
    VC_TRY_ASSIGN(auto storage, allocator.allocate(width, height));
    if (!storage) return Err{FramebufferError::StorageUnavailable};
    const std::uint64_t stride = storage->stride();
    if (stride < std::uint64_t{width} * 4) return Err{FramebufferError::SourceStrideTooSmall};
    std::uint64_t needed = 0;
    if (mul_overflows(stride, height, needed)) return Err{FramebufferError::DimensionsOverflow};
    if (storage->as_slice().size() < needed) return Err{FramebufferError::SourceTooShort};
    return storage;
}

Result<Framebuffer, FramebufferError> Framebuffer::with_allocator(
    std::shared_ptr<PixelAllocator> allocator, std::uint32_t width, std::uint32_t height) {
    if (!allocator) return Err{FramebufferError::StorageUnavailable};
    // The allocator is used by reference here and moved into the framebuffer only afterwards; the
    // order matters because a moved-from pointer is null.
    VC_TRY_ASSIGN(auto storage, checked_allocate(*allocator, width, height));
    return Framebuffer(std::move(allocator), std::move(storage), width, height);
}

// The generation goes up on success, for an unchanged size and after a failed allocation alike, so
// damage recorded before the call can be told from damage after it. Only the early overflow
// refusal leaves everything, generation included, as it was. Spans and windows taken earlier must
// not be used after a change of size, since their storage is gone.
Result<void, FramebufferError> Framebuffer::resize(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_) {
        ++generation_;
        return {};
    }
    // Sizes that cannot be had at all are refused before anything is let go.
    std::uint64_t length = 0;
    if (mul_overflows(std::uint64_t{width} * 4, height, length) ||
        length > std::numeric_limits<std::size_t>::max())
        return Err{FramebufferError::DimensionsOverflow};
    storage_.reset();
    auto storage = checked_allocate(*allocator_, width, height);
    if (!storage) {
        const FramebufferError error = storage.error();
        // `width_` and `height_` are not changed until the new storage has passed its checks, so
        // they still describe the size to go back to.
        auto old = checked_allocate(*allocator_, width_, height_);
        if (old) {
            storage_ = std::move(*old);
        } else {
            // The empty placeholder comes straight from the heap, not from the allocator that has
            // just failed twice. With both dimensions at 0, the bounds checks refuse every
            // non-empty rectangle.
            width_ = height_ = 0;
            storage_ = HeapPixels::zeroed(0, 0);
        }
        stride_ = storage_ ? storage_->stride() : 0;
        ++generation_;
        return Err{error};
    }
    storage_ = std::move(*storage);
    stride_ = storage_->stride();
    width_ = width;
    height_ = height;
    ++generation_;
    return {};
}

// With a stride of 7680, pixel (10, 2) lies at 2 × 7680 + 10 × 4 = 15400. Callers pass coordinates
// that came from 32-bit values, so `x * 4` cannot wrap.
Result<std::uint64_t, FramebufferError> Framebuffer::offset_of(std::uint64_t x,
                                                               std::uint64_t y) const {
    std::uint64_t row = 0;
    std::uint64_t offset = 0;
    if (mul_overflows(y, stride_, row) || add_overflows(row, x * 4, offset))
        return Err{FramebufferError::DimensionsOverflow};
    return offset;
}

// The window runs from the first pixel of the rectangle to the last pixel of its final row,
// without that row's padding. For 3 × 2 pixels and a stride of 16 it is 16 + 12 = 28 bytes.
// Between its rows it also spans bytes outside the rectangle, which the caller must leave alone.
Result<RowsMut, FramebufferError> Framebuffer::rows_mut(Rect rect) {
    if (!inside(rect, width_, height_)) return Err{FramebufferError::RectOutside};
    // Must come before the length is computed, because `rect.height - 1` would wrap for a height
    // of 0.
    if (rect.is_empty()) return RowsMut{{}, stride_};
    VC_TRY_ASSIGN(const std::uint64_t start, offset_of(rect.x, rect.y));
    std::uint64_t span_rows = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
    if (mul_overflows(stride_, rect.height - 1, span_rows) ||
        add_overflows(span_rows, std::uint64_t{rect.width} * 4, length) ||
        add_overflows(start, length, end))
        return Err{FramebufferError::DimensionsOverflow};
    auto bytes = storage_->as_mut_slice();
    // The storage was checked to hold stride × height bytes; a storage that
    // shrank behind our back must still not be written past its end.
    if (end > bytes.size()) return Err{FramebufferError::DimensionsOverflow};
    return RowsMut{bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                   stride_};
}

// All checks come before the first byte is written, so an error leaves the picture untouched.
// `source` must not overlap the framebuffer's own storage, as the rows are copied with `memcpy`;
// `copy_rect` serves moves within the picture.
Result<void, FramebufferError> Framebuffer::write_bgra(Rect rect,
                                                       std::span<const std::uint8_t> source,
                                                       std::uint64_t source_stride) {
    if (!edges_fit(rect)) return Err{FramebufferError::DimensionsOverflow};
    if (!inside(rect, width_, height_)) return Err{FramebufferError::RectOutside};
    const std::uint64_t row_bytes = std::uint64_t{rect.width} * 4;
    // This is checked before the empty case, so a rectangle of zero height but non-zero width
    // still needs a sufficient stride.
    if (source_stride < row_bytes) return Err{FramebufferError::SourceStrideTooSmall};
    if (rect.is_empty()) return {};
    std::uint64_t needed = 0;
    // The last source row needs only its pixels, not a full stride: 3 × 2 pixels with a source
    // stride of 16 need 28 bytes, not 32.
    if (mul_overflows(source_stride, rect.height - 1, needed) ||
        add_overflows(needed, row_bytes, needed))
        return Err{FramebufferError::DimensionsOverflow};
    if (source.size() < needed) return Err{FramebufferError::SourceTooShort};
    VC_TRY_ASSIGN(const RowsMut rows, rows_mut(rect));
    for (std::uint64_t r = 0; r < rect.height; ++r) {
        std::memcpy(rows.bytes.data() + r * rows.stride, source.data() + r * source_stride,
                    static_cast<std::size_t>(row_bytes));
    }
    return {};
}

Result<void, FramebufferError> Framebuffer::fill_bgra(Rect rect, std::uint32_t pixel) {
    VC_TRY_ASSIGN(const RowsMut rows, rows_mut(rect));
    // Tested after `rows_mut`, so an empty rectangle outside the picture is still an error; here
    // `rows.bytes` is empty and has no first pixel to write.
    if (rect.is_empty()) return {};
    // Shifting the bytes out fixes their order whatever the machine's endianness: 0xFF102030 is
    // stored as 30 20 10 FF.
    const std::uint8_t bgra[4] = {
        static_cast<std::uint8_t>(pixel), static_cast<std::uint8_t>(pixel >> 8),
        static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 24)};
    std::uint8_t* first = rows.bytes.data();
    for (std::uint32_t i = 0; i < rect.width; ++i) std::memcpy(first + std::size_t{i} * 4, bgra, 4);
    const std::size_t row_bytes = std::size_t{rect.width} * 4;
    // The finished first row serves as the pattern for the others, which cannot overlap it because
    // the stride is at least one row of the picture.
    for (std::uint64_t r = 1; r < rect.height; ++r)
        std::memcpy(first + r * rows.stride, first, row_bytes);
    return {};
}

// Both blocks must lie wholly inside the picture; nothing is clipped.
Result<void, FramebufferError> Framebuffer::copy_rect(Rect rect, std::uint32_t source_x,
                                                      std::uint32_t source_y) {
    const Rect source{source_x, source_y, rect.width, rect.height};
    if (!inside(rect, width_, height_) || !inside(source, width_, height_))
        return Err{FramebufferError::RectOutside};
    if (rect.is_empty()) return {};
    VC_TRY_ASSIGN(const std::uint64_t dst, offset_of(rect.x, rect.y));
    VC_TRY_ASSIGN(const std::uint64_t src, offset_of(source_x, source_y));
    std::uint8_t* base = storage_->as_mut_slice().data();
    const std::size_t row_bytes = std::size_t{rect.width} * 4;
    // Rows move one at a time with memmove (which copes with a sideways
    // overlap); when the source lies above the destination the rows go
    // bottom-up, so no source row is overwritten before it is read.
    if (source_y < rect.y) {
        // The unsigned counter is tested before it is decremented, so the body sees height − 1
        // down to 0. Moving three rows from y = 0 to y = 1 copies row 2 first, then 1, then 0.
        for (std::uint64_t r = rect.height; r-- > 0;)
            std::memmove(base + dst + r * stride_, base + src + r * stride_, row_bytes);
    } else {
        for (std::uint64_t r = 0; r < rect.height; ++r)
            std::memmove(base + dst + r * stride_, base + src + r * stride_, row_bytes);
    }
    return {};
}

// ---- lock ----

void FramebufferLock::wake_waiters() {
    // Called with `mutex_` held. All three kinds of waiter share one condition variable, so all
    // are woken and each tests its own condition again; waking just one could pick a thread that
    // still cannot enter.
    if (waiting_readers_ + waiting_pixel_writers_ + waiting_exclusive_ != 0) changed_.notify_all();
}

void FramebufferLock::lock_shared() {
    std::unique_lock lock(mutex_);
    if (exclusive_ || pixel_writers_ != 0 || waiting_exclusive_ != 0) {
        // This count does more than report: while it is non-zero, `lock_pixels` admits nobody new,
        // so the current pixel writers drain away and the reader gets its turn.
        ++waiting_readers_;
        changed_.wait(
            lock, [&] { return !exclusive_ && pixel_writers_ == 0 && waiting_exclusive_ == 0; });
        --waiting_readers_;
    }
    ++readers_;
}

void FramebufferLock::unlock_shared() {
    std::lock_guard lock(mutex_);
    // Neither kind of writer can enter while a reader remains, so only the last one out needs to
    // wake anybody.
    if (--readers_ == 0) wake_waiters();
}

// A thread must not take this side again while holding it. If a reader began waiting in between,
// the second call would wait for that reader, which itself waits for the first hold to end.
void FramebufferLock::lock_pixels() {
    std::unique_lock lock(mutex_);
    const auto free = [&] {
        return !exclusive_ && readers_ == 0 && waiting_readers_ == 0 && waiting_exclusive_ == 0;
    };
    if (!free()) {
        ++waiting_pixel_writers_;
        changed_.wait(lock, free);
        --waiting_pixel_writers_;
    }
    ++pixel_writers_;
}

void FramebufferLock::unlock_pixels() {
    std::lock_guard lock(mutex_);
    if (--pixel_writers_ == 0) wake_waiters();
}

void FramebufferLock::lock() {
    std::unique_lock lock(mutex_);
    // Waiting readers and pixel writers are not considered here, so an exclusive writer goes ahead
    // of them as soon as the current holders have left.
    const auto free = [&] { return !exclusive_ && readers_ == 0 && pixel_writers_ == 0; };
    if (!free()) {
        ++waiting_exclusive_;
        changed_.wait(lock, free);
        --waiting_exclusive_;
    }
    exclusive_ = true;
}

void FramebufferLock::unlock() {
    std::lock_guard lock(mutex_);
    exclusive_ = false;
    wake_waiters();
}

std::uint32_t FramebufferLock::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_readers_ + waiting_pixel_writers_ + waiting_exclusive_;
}

SharedFramebuffer::PixelsGuard::PixelsGuard(SharedFramebuffer& shared) : shared_(&shared) {
    shared_->lock_.lock_pixels();
}

// The source is left null so that its destructor unlocks nothing, and the one `lock_pixels` is
// matched by one `unlock_pixels`.
SharedFramebuffer::PixelsGuard::PixelsGuard(PixelsGuard&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)) {}

SharedFramebuffer::PixelsGuard::~PixelsGuard() {
    if (shared_) shared_->lock_.unlock_pixels();
}

// ---- damage ----

Result<void, FramebufferError> DamageAccumulator::push(Rect rect) {
    // Empty rectangles are dropped before the edge check, so they succeed whatever their position.
    if (rect.is_empty()) return {};
    if (!edges_fit(rect)) return Err{FramebufferError::DimensionsOverflow};
    if (overflowed_) {
        // Growing the box directly, without `merge_into`, keeps a distant rectangle from becoming
        // a second entry after the collapse.
        rects_[0] = bounding_box(rects_[0], rect);
        return {};
    }
    if (merge_into(rects_, count_, rect)) overflowed_ = true;
    return {};
}

// The old rectangles stay in the array but are out of reach, since `rects` exposes only the first
// `count_` entries.
void DamageAccumulator::clear() {
    count_ = 0;
    overflowed_ = false;
}

// ---- mailbox ----

void SurfaceMailbox::install_wake(std::shared_ptr<SurfaceWake> wake) {
    {
        // The new wake is stored before the pending flag is read. In the reverse order, a publish
        // falling between the two steps could set the flag and find no wake, and nobody would
        // signal it later.
        std::unique_lock slot(wake_lock_);
        wake_ = std::move(wake);
    }
    bool pending = false;
    {
        std::lock_guard lock(pending_mutex_);
        pending = pending_.wake_pending;
    }
    if (pending) {
        std::shared_lock slot(wake_lock_);
        if (wake_) wake_->wake();
    }
}

// Taking the lock exclusively waits for a wake that is still running under the shared side, so
// once this returns the removed wake is no longer being called. For the same reason a wake must
// not call this method or `install_wake` itself.
void SurfaceMailbox::remove_wake() {
    std::shared_ptr<SurfaceWake> old;
    {
        std::unique_lock slot(wake_lock_);
        old = std::move(wake_);
    }
    // `old` is released here, outside the lock.
}

void SurfaceMailbox::signal(std::unique_lock<std::mutex>& lock) {
    // A drain is already due and will pick up the new record as well. The caller's `lock` is then
    // still held and is released when the caller returns.
    if (pending_.wake_pending) return;
    // Set even when no wake is installed; the flag then stays up until `install_wake` finds it or
    // a drain clears it.
    pending_.wake_pending = true;
    lock.unlock();
    std::shared_lock slot(wake_lock_);
    if (wake_) wake_->wake();
}

void SurfaceMailbox::publish_damage(std::uint64_t generation, std::span<const Rect> rects,
                                    UpdateProgress progress) {
    // With no rectangles even `progress` is ignored, which is why the end of an update without
    // damage has its own method.
    if (rects.empty()) return;
    std::unique_lock lock(pending_mutex_);
    pending_.in_progress = progress == UpdateProgress::InProgress;
    if (!pending_.in_progress) pending_.completed = true;
    // A drain puts the record's generation back to 0, so the first damage after it normally takes
    // this branch too. If nothing else was published in between, `wake_pending` is false and an
    // ordinary list of rectangles is started.
    if (generation != pending_.generation) {
        pending_.generation = generation;
        pending_.damage_count = 0;
        pending_.resize.reset();
        // What the UI was told about the previous generation is not yet
        // drained: it must repaint the whole picture.
        pending_.full = pending_.wake_pending;
    }
    // Once the whole picture is marked, single rectangles add nothing and are skipped until the
    // next drain.
    if (!pending_.full) {
        for (Rect rect : rects) {
            if (rect.is_empty()) continue;
            // Keep the edges within 32 bits (a well-behaved engine passes
            // rectangles inside its framebuffer anyway).
            rect.width =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.width, kU32Max - rect.x));
            rect.height =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.height, kU32Max - rect.y));
            // The clamp can itself empty a rectangle: at x = 4294967290 a width of 10 is cut to 5,
            // but at x = 4294967295 nothing is left.
            if (rect.is_empty()) continue;
            // The result is ignored because the list needs no collapsed state here: after a
            // collapse the box is an ordinary entry, and later rectangles merge with it or are
            // listed beside it.
            merge_into(pending_.damage, pending_.damage_count, rect);
        }
    }
    signal(lock);
}

// Signals even though there may be nothing to repaint, so that a UI which has already drained the
// last damage still learns that the update is finished.
void SurfaceMailbox::publish_update_complete() {
    std::unique_lock lock(pending_mutex_);
    pending_.in_progress = false;
    pending_.completed = true;
    signal(lock);
}

void SurfaceMailbox::publish_resize(std::uint64_t generation, std::uint32_t width,
                                    std::uint32_t height) {
    std::unique_lock lock(pending_mutex_);
    pending_.generation = generation;
    pending_.resize = SurfaceSize{width, height};
    // Earlier rectangles refer to the old picture, and `full` covers the new one.
    pending_.damage_count = 0;
    pending_.full = true;
    signal(lock);
}

void SurfaceMailbox::publish_pointer_position(std::uint32_t x, std::uint32_t y) {
    std::unique_lock lock(pending_mutex_);
    // Only the latest position is kept; those published between two drains overwrite one another.
    pending_.pointer = PointerPosition{x, y};
    signal(lock);
}

PendingSurface SurfaceMailbox::drain() {
    std::lock_guard lock(pending_mutex_);
    // Taking the record and resetting it under one lock means no publish is lost or seen twice.
    // The reset also clears `wake_pending`, so the next publish calls the wake again.
    return std::exchange(pending_, PendingSurface{});
}

}  // namespace framebuffer
