#pragma once
// The remote picture of one session and the hand-over of its changes to the
// window.
//
// An engine decodes into a `Framebuffer` (BGRA, four bytes a pixel, row 0 at
// the top) whose memory comes from a `PixelAllocator`, collects the changed
// rectangles of one decoding pass in a `DamageAccumulator` and publishes them,
// size changes and the pointer position through a `SurfaceMailbox`. The
// mailbox calls its `SurfaceWake` at most once between two drains; the UI
// thread then drains it and copies only what changed, under the read side of
// the `SharedFramebuffer` lock.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "runtime/result.hpp"

namespace framebuffer {

// A rectangle in framebuffer pixels. Its right edge is x + width and its
// bottom edge y + height; zero width or height makes it empty.
struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    constexpr bool is_empty() const { return width == 0 || height == 0; }
    // Edges computed without overflow (they may exceed 32 bits).
    constexpr std::uint64_t right() const { return std::uint64_t{x} + width; }
    constexpr std::uint64_t bottom() const { return std::uint64_t{y} + height; }

    bool operator==(const Rect&) const = default;
};

enum class FramebufferError : std::uint8_t {
    DimensionsOverflow = 0,
    RectOutside = 1,
    SourceStrideTooSmall = 2,
    SourceTooShort = 3,
    StorageUnavailable = 5,
};

// The fixed English display text of an error.
std::string_view error_text(FramebufferError error);

// Memory for the pixels of one framebuffer size.
class PixelStorage {
  public:
    virtual ~PixelStorage() = default;
    // Bytes per row.
    virtual std::uint64_t stride() const = 0;
    virtual std::span<const std::uint8_t> as_slice() const = 0;
    virtual std::span<std::uint8_t> as_mut_slice() = 0;

    // Reaches the concrete storage (the application's GPU buffer, say);
    // null when the storage is of another type.
    template <class S>
    S* as_any() {
        return dynamic_cast<S*>(this);
    }
    template <class S>
    const S* as_any() const {
        return dynamic_cast<const S*>(this);
    }
};

// The source of pixel storage; shared and usable from any thread. The
// storage it gives is at least stride × height bytes, its stride at least
// width × 4, and zero-filled.
class PixelAllocator {
  public:
    virtual ~PixelAllocator() = default;
    virtual runtime::Result<std::unique_ptr<PixelStorage>, FramebufferError> allocate(
        std::uint32_t width, std::uint32_t height) = 0;
};

// Zero-filled heap bytes with a fixed stride.
class HeapPixels final : public PixelStorage {
  public:
    // Null when the memory could not be had. The memory starts on a 64-byte
    // boundary, or on `alignment` when that is a larger power of two.
    static std::unique_ptr<HeapPixels> zeroed(std::size_t length, std::uint64_t stride);
    static std::unique_ptr<HeapPixels> zeroed_aligned(std::size_t length, std::uint64_t stride,
                                                      std::size_t alignment);
    ~HeapPixels() override;
    HeapPixels(const HeapPixels&) = delete;
    HeapPixels& operator=(const HeapPixels&) = delete;

    std::uint64_t stride() const override { return stride_; }
    std::span<const std::uint8_t> as_slice() const override { return {data_, length_}; }
    std::span<std::uint8_t> as_mut_slice() override { return {data_, length_}; }

  private:
    HeapPixels(std::uint8_t* data, std::size_t length, std::uint64_t stride, std::size_t alignment,
               bool mapped)
        : data_(data), length_(length), stride_(stride), alignment_(alignment), mapped_(mapped) {}

    std::uint8_t* data_;
    std::size_t length_;
    std::uint64_t stride_;
    std::size_t alignment_;
    // Large storage is mapped from the system, whose pages come zeroed when
    // first touched: a new size then costs only the pages that get drawn.
    bool mapped_;
};

// The default allocator: width × 4 × height zero bytes, stride width × 4.
class HeapPixelAllocator final : public PixelAllocator {
  public:
    runtime::Result<std::unique_ptr<PixelStorage>, FramebufferError> allocate(
        std::uint32_t width, std::uint32_t height) override;
};

// Heap memory laid out as a GPU device would: the stride is width × 4
// rounded up to `row_alignment` (a power of two, at least 4) and the length is
// the larger of that alignment and stride × height; the memory itself starts
// on an alignment boundary. It stands in for the GPU-shared allocator.
class AlignedPixelAllocator final : public PixelAllocator {
  public:
    explicit AlignedPixelAllocator(std::uint64_t row_alignment);
    std::uint64_t row_alignment() const { return row_alignment_; }

    runtime::Result<std::unique_ptr<PixelStorage>, FramebufferError> allocate(
        std::uint32_t width, std::uint32_t height) override;

  private:
    std::uint64_t row_alignment_;
};

// A writable window onto one rectangle of the framebuffer, for a decoder:
// `bytes` starts at the rectangle's first pixel and is width × 4 + stride ×
// (height − 1) long; row r starts at r × stride.
struct RowsMut {
    std::span<std::uint8_t> bytes;
    std::uint64_t stride = 0;
};

class Framebuffer {
  public:
    // Allocates storage for width × height pixels; generation 0.
    static runtime::Result<Framebuffer, FramebufferError> with_allocator(
        std::shared_ptr<PixelAllocator> allocator, std::uint32_t width, std::uint32_t height);

    Framebuffer(Framebuffer&&) noexcept = default;
    Framebuffer& operator=(Framebuffer&&) noexcept = default;

    // New storage of the new size (contents not kept) and the next
    // generation. The old storage goes before the new one is taken, so that
    // a resize never holds two sizes at once; the size it already has keeps
    // the storage and its pixels. When the new size cannot be had, the old
    // size is taken again (its pixels lost) and the error answered; when
    // not even that can be had, the framebuffer is left 0 by 0.
    runtime::Result<void, FramebufferError> resize(std::uint32_t width, std::uint32_t height);

    // Copies width × 4 bytes of each row of `rect` from `source`, row r
    // starting at r × source_stride.
    runtime::Result<void, FramebufferError> write_bgra(Rect rect,
                                                       std::span<const std::uint8_t> source,
                                                       std::uint64_t source_stride);
    // Stores `pixel` little-endian (0xAARRGGBB lands as B, G, R, A) into
    // every pixel of `rect`.
    runtime::Result<void, FramebufferError> fill_bgra(Rect rect, std::uint32_t pixel);
    // Copies the rect-sized block at (source_x, source_y) onto `rect`;
    // overlapping blocks are handled.
    runtime::Result<void, FramebufferError> copy_rect(Rect rect, std::uint32_t source_x,
                                                      std::uint32_t source_y);
    // A writable window onto `rect`; empty for an empty rectangle.
    runtime::Result<RowsMut, FramebufferError> rows_mut(Rect rect);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t stride() const { return stride_; }
    std::uint64_t generation() const { return generation_; }
    // All bytes of the storage (at least stride × height).
    std::span<const std::uint8_t> pixels() const { return storage_->as_slice(); }
    const PixelStorage& storage() const { return *storage_; }
    PixelStorage& storage() { return *storage_; }
    const std::shared_ptr<PixelAllocator>& allocator() const { return allocator_; }

  private:
    Framebuffer(std::shared_ptr<PixelAllocator> allocator, std::unique_ptr<PixelStorage> storage,
                std::uint32_t width, std::uint32_t height);
    static runtime::Result<std::unique_ptr<PixelStorage>, FramebufferError> checked_allocate(
        PixelAllocator& allocator, std::uint32_t width, std::uint32_t height);
    // Byte offset of pixel (x, y), or DimensionsOverflow.
    runtime::Result<std::uint64_t, FramebufferError> offset_of(std::uint64_t x,
                                                               std::uint64_t y) const;

    std::shared_ptr<PixelAllocator> allocator_;
    std::unique_ptr<PixelStorage> storage_;
    std::uint64_t generation_ = 0;
    std::uint64_t stride_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// The lock of a shared framebuffer, with three ways in. Readers (the window
// copying damage out) share it among themselves; pixel writers (the
// engine's decoding threads) share it among themselves, each writing only
// rectangles that no other writer touches meanwhile (the engine keeps its
// writers apart); the exclusive writer (a resize) has it alone. Readers never
// overlap any writer. A waiting reader or exclusive writer holds back the
// pixel writers that come after it, so that threads decoding one image after
// another cannot keep the window out; a waiting exclusive writer holds back
// readers too.
class FramebufferLock {
  public:
    FramebufferLock() = default;
    FramebufferLock(const FramebufferLock&) = delete;
    FramebufferLock& operator=(const FramebufferLock&) = delete;

    // Shared with readers (std::shared_lock).
    void lock_shared();
    void unlock_shared();
    // Shared with pixel writers.
    void lock_pixels();
    void unlock_pixels();
    // Alone (std::unique_lock).
    void lock();
    void unlock();

    // Threads waiting to get in, any way (for tests and diagnostics).
    std::uint32_t waiting();

  private:
    void wake_waiters();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t readers_ = 0;
    std::uint32_t pixel_writers_ = 0;
    bool exclusive_ = false;
    std::uint32_t waiting_readers_ = 0;
    std::uint32_t waiting_pixel_writers_ = 0;
    std::uint32_t waiting_exclusive_ = 0;
};

// The framebuffer behind its lock: the engine writes pixels under the pixel
// writers' side (from several threads, in rectangles of their own) and
// resizes under the exclusive side; the UI thread copies damage out under
// the read side.
class SharedFramebuffer {
  public:
    explicit SharedFramebuffer(Framebuffer framebuffer) : framebuffer_(std::move(framebuffer)) {}

    template <class Lock, class F>
    class Guard {
      public:
        Guard(Lock lock, F* framebuffer) : lock_(std::move(lock)), framebuffer_(framebuffer) {}
        F& operator*() const { return *framebuffer_; }
        F* operator->() const { return framebuffer_; }

      private:
        Lock lock_;
        F* framebuffer_;
    };
    using ReadGuard = Guard<std::shared_lock<FramebufferLock>, const Framebuffer>;
    using WriteGuard = Guard<std::unique_lock<FramebufferLock>, Framebuffer>;

    // The pixel writers' side: writes into rectangles and the framebuffer's
    // size and generation, which cannot change while it is held. The
    // rectangles must be ones no other pixel writer writes or reads at the
    // same time.
    class PixelsGuard {
      public:
        explicit PixelsGuard(SharedFramebuffer& shared);
        ~PixelsGuard();
        PixelsGuard(PixelsGuard&& other) noexcept;
        PixelsGuard& operator=(PixelsGuard&&) = delete;
        PixelsGuard(const PixelsGuard&) = delete;
        PixelsGuard& operator=(const PixelsGuard&) = delete;

        runtime::Result<void, FramebufferError> write_bgra(Rect rect,
                                                           std::span<const std::uint8_t> source,
                                                           std::uint64_t source_stride) {
            return shared_->framebuffer_.write_bgra(rect, source, source_stride);
        }
        runtime::Result<void, FramebufferError> fill_bgra(Rect rect, std::uint32_t pixel) {
            return shared_->framebuffer_.fill_bgra(rect, pixel);
        }
        runtime::Result<void, FramebufferError> copy_rect(Rect rect, std::uint32_t source_x,
                                                          std::uint32_t source_y) {
            return shared_->framebuffer_.copy_rect(rect, source_x, source_y);
        }
        runtime::Result<RowsMut, FramebufferError> rows_mut(Rect rect) {
            return shared_->framebuffer_.rows_mut(rect);
        }
        std::uint32_t width() const { return shared_->framebuffer_.width(); }
        std::uint32_t height() const { return shared_->framebuffer_.height(); }
        std::uint64_t generation() const { return shared_->framebuffer_.generation(); }

      private:
        SharedFramebuffer* shared_;
    };

    ReadGuard read() const { return ReadGuard(std::shared_lock(lock_), &framebuffer_); }
    WriteGuard write() { return WriteGuard(std::unique_lock(lock_), &framebuffer_); }
    PixelsGuard write_pixels() { return PixelsGuard(*this); }

  private:
    mutable FramebufferLock lock_;
    Framebuffer framebuffer_;
};

inline constexpr std::size_t kMaxDamageRects = 32;

// The changed rectangles of one decoding pass: up to 32, each new one merged
// with every listed rectangle it overlaps or touches. The 33rd distinct
// rectangle collapses the list into its bounding box, which then only grows
// until `clear`.
class DamageAccumulator {
  public:
    // Fails with DimensionsOverflow when an edge of `rect` exceeds 32 bits.
    runtime::Result<void, FramebufferError> push(Rect rect);
    void clear();

    std::span<const Rect> rects() const { return {rects_.data(), count_}; }
    std::uint32_t count() const { return count_; }
    // While set, the one listed rectangle bounds all damage since `clear`.
    bool overflowed() const { return overflowed_; }

  private:
    std::uint32_t count_ = 0;
    std::array<Rect, kMaxDamageRects> rects_{};
    bool overflowed_ = false;
};

// Called by the mailbox on the engine's thread when there is something to
// drain. It must return quickly, must neither drain nor take the framebuffer
// lock, and must arrange for the drain to happen on the UI thread.
class SurfaceWake {
  public:
    virtual ~SurfaceWake() = default;
    virtual void wake() = 0;
};

struct SurfaceSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SurfaceSize&) const = default;
};

struct PointerPosition {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const PointerPosition&) const = default;
};

// What the engine published since the last drain.
struct PendingSurface {
    // The framebuffer generation the damage belongs to (0: nothing pending).
    std::uint64_t generation = 0;
    std::optional<SurfaceSize> resize;
    std::optional<PointerPosition> pointer;
    std::array<Rect, kMaxDamageRects> damage{};
    std::uint32_t damage_count = 0;
    // The whole framebuffer is damaged; `damage` is then empty.
    bool full = false;
    // The wake was called and the UI has not drained since.
    bool wake_pending = false;
    // The latest damage belongs to a framebuffer update the engine has not
    // finished: more of the same picture follows.
    bool in_progress = false;
    // An update finished since the last drain (its last damage, or its end
    // after damage drained earlier).
    bool completed = false;

    std::span<const Rect> damage_rects() const { return {damage.data(), damage_count}; }
};

// Whether published damage finishes the engine's framebuffer update, so that
// the UI can show one frame per update rather than one per decoding pass.
// Engines that publish whole updates only leave it at `Complete`.
enum class UpdateProgress : std::uint8_t {
    Complete,
    InProgress,
};

class SurfaceMailbox {
  public:
    SurfaceMailbox() = default;
    SurfaceMailbox(const SurfaceMailbox&) = delete;
    SurfaceMailbox& operator=(const SurfaceMailbox&) = delete;

    // UI thread: replaces the wake; when a wake is pending (published and
    // not drained), calls the new one at once.
    void install_wake(std::shared_ptr<SurfaceWake> wake);
    // UI thread: removes the wake; later publishes stay pending.
    void remove_wake();

    // Engine: records damage of framebuffer `generation` and signals. No
    // rectangles: nothing happens.
    void publish_damage(std::uint64_t generation, std::span<const Rect> rects,
                        UpdateProgress progress = UpdateProgress::Complete);
    // Engine: the update whose damage went out as in progress ended without
    // damage of its own in its last pass; signals.
    void publish_update_complete();
    // Engine, after `Framebuffer::resize`: the whole new framebuffer is damaged.
    void publish_resize(std::uint64_t generation, std::uint32_t width, std::uint32_t height);
    void publish_pointer_position(std::uint32_t x, std::uint32_t y);

    // UI thread, in answer to the wake: the pending record, which is reset.
    PendingSurface drain();

  private:
    // Called with the pending mutex held in `lock`; releases it before the
    // wake runs, so the two locks are never held together.
    void signal(std::unique_lock<std::mutex>& lock);

    mutable std::shared_mutex wake_lock_;
    std::shared_ptr<SurfaceWake> wake_;
    std::mutex pending_mutex_;
    PendingSurface pending_;
};

}  // namespace framebuffer
