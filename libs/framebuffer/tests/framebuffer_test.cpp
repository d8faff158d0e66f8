/*
 * Checks the framebuffer from its storage upwards: the allocators, creation and resize on top of
 * them, then the drawing calls write_bgra, fill_bgra, rows_mut and copy_rect, and last the shared
 * wrapper. A fake allocator with adjustable answers provokes failures and counts live bytes, while
 * the drawing tests use the real allocators through make. Pictures are compared through visible,
 * which drops row padding, and fill_random gives repeatable contents, so a refused call can be
 * shown to have changed no pixel.
 */
#include "framebuffer/framebuffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace framebuffer {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Storage whose declared stride and real length a test chooses freely, to
// reach the checks an honest allocator never trips.
// Bytes of storage alive, and the most that ever were at once.
struct LiveBytes {
    std::size_t now = 0;
    std::size_t peak = 0;
};

// Reports its size to counters shared with the allocator that made it. The shared pointer keeps
// those counters valid whichever of the two is destroyed first.
class FakeStorage final : public PixelStorage {
  public:
    // Stride and length are taken as given, with no check that they fit together. The vector
    // starts out zeroed, which the resize tests rely on.
    FakeStorage(std::uint64_t stride, std::size_t length, std::shared_ptr<LiveBytes> live)
        : stride_(stride), bytes_(length), live_(std::move(live)) {
        live_->now += length;
        // Updated after the addition, so two storages alive together show up as their sum even if
        // one goes away at once.
        live_->peak = std::max(live_->peak, live_->now);
    }
    ~FakeStorage() override { live_->now -= bytes_.size(); }
    std::uint64_t stride() const override { return stride_; }
    std::span<const std::uint8_t> as_slice() const override { return bytes_; }
    std::span<std::uint8_t> as_mut_slice() override { return bytes_; }

  private:
    std::uint64_t stride_;
    std::vector<std::uint8_t> bytes_;
    std::shared_ptr<LiveBytes> live_;
};

// The fields are public and the tests keep their own shared pointer, so they can change the
// answers after a framebuffer has already taken the allocator.
class FakeAllocator final : public PixelAllocator {
  public:
    // Answers with `error` when set (for sizes of `refuse_from` pixels or
    // more); else storage of `stride` (0: width × 4) and `length` (max:
    // stride × height) bytes.
    std::optional<FramebufferError> error;
    // At 0 every size is refused once an error is set, since no area is below it.
    std::uint64_t refuse_from = 0;
    std::uint64_t stride = 0;
    // The maximum stands for "not set" because 0 is a length that a creation case really asks for.
    std::size_t length = std::numeric_limits<std::size_t>::max();
    // Counts refused requests as well, since it goes up before the error check.
    int calls = 0;
    std::shared_ptr<LiveBytes> live = std::make_shared<LiveBytes>();

    runtime::Result<std::unique_ptr<PixelStorage>, FramebufferError> allocate(
        std::uint32_t width, std::uint32_t height) override {
        ++calls;
        // Widened to 64 bits before multiplying, so large sizes do not wrap. With a limit of
        // 10000, a 100 by 100 request is refused and 6 by 2 passes.
        if (error && std::uint64_t{width} * height >= refuse_from) return runtime::Err{*error};
        const std::uint64_t s = stride ? stride : std::uint64_t{width} * 4;
        // An explicit length skips the product. The case with a stride of 2^62 needs that: times 5
        // rows it would wrap to a still enormous 2^62 bytes.
        const std::size_t n =
            length != std::numeric_limits<std::size_t>::max() ? length : s * height;
        return std::unique_ptr<PixelStorage>(std::make_unique<FakeStorage>(s, n, live));
    }
};

// Alignment 0 picks the heap allocator with tightly packed rows; any other value gives padded
// ones. Five pixels at alignment 64 take 20 bytes but get a stride of 64, which exposes code that
// confuses the two.
Framebuffer make(std::uint32_t w, std::uint32_t h, std::uint64_t alignment = 0) {
    std::shared_ptr<PixelAllocator> alloc;
    if (alignment)
        alloc = std::make_shared<AlignedPixelAllocator>(alignment);
    else
        alloc = std::make_shared<HeapPixelAllocator>();
    auto fb = Framebuffer::with_allocator(alloc, w, h);
    EXPECT_TRUE(fb.is_ok());
    return std::move(fb).value();
}

// Returns the bytes in memory order: blue, green, red, alpha. The caller must keep x and y inside
// the picture, as nothing is checked here.
std::array<std::uint8_t, 4> pixel_at(const Framebuffer& fb, std::uint32_t x, std::uint32_t y) {
    std::array<std::uint8_t, 4> p{};
    std::memcpy(p.data(), fb.pixels().data() + y * fb.stride() + x * 4, 4);
    return p;
}

// Every pixel of the framebuffer as (x, y) -> 4 bytes, ignoring padding.
std::vector<std::uint8_t> visible(const Framebuffer& fb) {
    // Rows are packed without their padding, so leftover bytes between rows cannot make two equal
    // pictures differ.
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < fb.height(); ++y) {
        const auto* row = fb.pixels().data() + y * fb.stride();
        out.insert(out.end(), row, row + fb.width() * 4);
    }
    return out;
}

void fill_random(Framebuffer& fb, unsigned seed) {
    std::mt19937 rng(seed);
    auto rows = fb.rows_mut({0, 0, fb.width(), fb.height()});
    ASSERT_TRUE(rows.is_ok());
    // The window includes the padding between rows, and those bytes use up random numbers too. Two
    // framebuffers get the same picture from one seed only if their size and stride match.
    for (auto& b : rows->bytes) b = static_cast<std::uint8_t>(rng());
}

TEST(ErrorText, FixedMessages) {
    EXPECT_EQ(error_text(FramebufferError::DimensionsOverflow),
              "framebuffer dimensions overflow addressable memory");
    EXPECT_EQ(error_text(FramebufferError::RectOutside), "rectangle is outside the framebuffer");
    EXPECT_EQ(error_text(FramebufferError::SourceStrideTooSmall),
              "source stride is smaller than one rectangle row");
    EXPECT_EQ(error_text(FramebufferError::SourceTooShort),
              "source data is shorter than the declared rectangle");
    EXPECT_EQ(error_text(FramebufferError::StorageUnavailable),
              "the platform could not provide pixel storage");
    // Pins the number as well as the text, so a new enumerator placed ahead of this one would fail
    // here.
    EXPECT_EQ(static_cast<int>(FramebufferError::StorageUnavailable), 5);
}

TEST(Allocators, HeapStorageIsZeroedWithExactStride) {
    HeapPixelAllocator alloc;
    auto s = alloc.allocate(7, 3);
    ASSERT_TRUE(s.is_ok());
    EXPECT_EQ((*s)->stride(), 28u);
    EXPECT_EQ((*s)->as_slice().size(), 7u * 4 * 3);
    for (auto b : (*s)->as_slice()) ASSERT_EQ(b, 0);
    // The lookup goes by concrete type: the real class gives a pointer, an unrelated storage class
    // gives null.
    EXPECT_NE((*s)->as_any<HeapPixels>(), nullptr);
    EXPECT_EQ((*s)->as_any<FakeStorage>(), nullptr);
}

TEST(Allocators, SizesThatOverflowAreRefused) {
    HeapPixelAllocator heap;
    AlignedPixelAllocator aligned(256);
    for (PixelAllocator* a : std::initializer_list<PixelAllocator*>{&heap, &aligned}) {
        // The byte count would be close to 2^66, beyond even 64-bit arithmetic, so both allocators
        // must notice before they ask for memory.
        auto s = a->allocate(kU32Max, kU32Max);
        ASSERT_TRUE(s.is_err());
        EXPECT_EQ(s.error(), FramebufferError::DimensionsOverflow);
    }
}

TEST(Allocators, AlignedStrideAndLengthRules) {
    struct Case {
        std::uint64_t alignment;
        std::uint32_t width, height;
        std::uint64_t stride;
        std::size_t length;
    };
    // Strides round up to the alignment: 17 pixels are 68 bytes, so the stride is 128 and two rows
    // take 256. The two cases of height 0 still get 64 bytes of storage, although the one with
    // width 0 has a stride of 0.
    const Case cases[] = {
        {64, 1, 1, 64, 64}, {64, 16, 2, 64, 128}, {64, 17, 2, 128, 256},
        {64, 0, 0, 0, 64},  {64, 5, 0, 64, 64},   {256, 100, 3, 512, 1536},
        {4, 3, 2, 12, 24},  {48, 1, 1, 64, 64},  // rounded up to a power of two
    };
    for (const auto& c : cases) {
        AlignedPixelAllocator alloc(c.alignment);
        auto s = alloc.allocate(c.width, c.height);
        ASSERT_TRUE(s.is_ok());
        EXPECT_EQ((*s)->stride(), c.stride) << c.alignment << " " << c.width;
        EXPECT_EQ((*s)->as_slice().size(), c.length) << c.alignment << " " << c.width;
        // The start address is checked to at most 64 bytes. At alignment 256 the stride is a
        // multiple of 256, but the first byte need only sit on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*s)->as_slice().data()) %
                      std::min<std::uint64_t>(alloc.row_alignment(), 64),
                  0u);
        for (auto b : (*s)->as_slice()) ASSERT_EQ(b, 0);
    }
}

TEST(Creation, ChecksTheAllocatorsStorage) {
    struct Case {
        const char* name;
        std::optional<FramebufferError> alloc_error;
        std::uint64_t stride;
        std::size_t length;
        FramebufferError expected;
    };
    const std::size_t kDefault = std::numeric_limits<std::size_t>::max();
    // A 10 by 5 framebuffer needs 40 bytes per row and 200 in all, so 39 and 199 each miss by one.
    // A stride of 2^62 times 5 rows exceeds 64 bits and must be caught as an overflow rather than
    // wrap to a smaller number.
    const Case cases[] = {
        {"allocator error passes through", FramebufferError::StorageUnavailable, 0, kDefault,
         FramebufferError::StorageUnavailable},
        {"stride below width x 4", std::nullopt, 39, kDefault,
         FramebufferError::SourceStrideTooSmall},
        {"stride x height overflows", std::nullopt, std::uint64_t{1} << 62, 0,
         FramebufferError::DimensionsOverflow},
        {"storage one byte short", std::nullopt, 40, 40 * 5 - 1, FramebufferError::SourceTooShort},
    };
    for (const auto& c : cases) {
        auto alloc = std::make_shared<FakeAllocator>();
        alloc->error = c.alloc_error;
        alloc->stride = c.stride;
        alloc->length = c.length;
        auto fb = Framebuffer::with_allocator(alloc, 10, 5);
        ASSERT_TRUE(fb.is_err()) << c.name;
        EXPECT_EQ(fb.error(), c.expected) << c.name;
    }
    auto alloc = std::make_shared<FakeAllocator>();
    alloc->stride = 48;  // padded rows are fine
    auto fb = Framebuffer::with_allocator(alloc, 10, 5);
    ASSERT_TRUE(fb.is_ok());
    EXPECT_EQ(fb->stride(), 48u);
    EXPECT_EQ(fb->generation(), 0u);
}

TEST(Resize, NewGenerationAndZeroedStorage) {
    auto alloc = std::make_shared<FakeAllocator>();
    auto created = Framebuffer::with_allocator(alloc, 4, 4);
    ASSERT_TRUE(created.is_ok());
    Framebuffer fb = std::move(created).value();
    // Colours the picture first, so that finding zeros after the resize means something.
    ASSERT_TRUE(fb.fill_bgra({0, 0, 4, 4}, 0xFF112233).is_ok());

    ASSERT_TRUE(fb.resize(6, 2).is_ok());
    EXPECT_EQ(fb.generation(), 1u);
    EXPECT_EQ(fb.width(), 6u);
    EXPECT_EQ(fb.height(), 2u);
    EXPECT_EQ(fb.stride(), 24u);
    for (auto b : fb.pixels()) ASSERT_EQ(b, 0);

    // The same size is a new generation too, but keeps its storage and
    // pixels: nothing is allocated or cleared.
    ASSERT_TRUE(fb.fill_bgra({1, 1, 1, 1}, 0x01020304).is_ok());
    // Holds the one coloured pixel at (1,1). If the same-size resize cleared its storage, the
    // comparison at the end would fail.
    const auto before = visible(fb);
    const auto* storage = &fb.storage();
    const int calls = alloc->calls;
    ASSERT_TRUE(fb.resize(6, 2).is_ok());
    EXPECT_EQ(fb.generation(), 2u);
    // An unchanged address together with an unchanged call count shows that the storage was kept,
    // not replaced by an equal copy.
    EXPECT_EQ(&fb.storage(), storage);
    EXPECT_EQ(alloc->calls, calls);
    EXPECT_EQ(visible(fb), before);
}

// A resize lets the old storage go before it takes the new one: a host that
// flips between sizes never makes a framebuffer hold two of them.
TEST(Resize, NeverHoldsTwoSizesAtOnce) {
    auto alloc = std::make_shared<FakeAllocator>();
    auto created = Framebuffer::with_allocator(alloc, 64, 64);
    ASSERT_TRUE(created.is_ok());
    Framebuffer fb = std::move(created).value();
    // Grows, shrinks and repeats sizes, with 64 by 65 as the largest at 16640 bytes. Taking that
    // one while the first 64 by 64 was still held would push the peak to 33024.
    for (auto [w, h] : {std::pair{64u, 65u}, {64u, 64u}, {64u, 65u}, {8u, 8u}, {64u, 65u}})
        ASSERT_TRUE(fb.resize(w, h).is_ok());
    EXPECT_EQ(alloc->live->peak, 64u * 65 * 4);
    EXPECT_EQ(alloc->live->now, 64u * 65 * 4);
}

// A size the allocator refuses: the error is answered and the framebuffer
// keeps its size (with new, cleared storage: the old was let go first); when
// not even that can be had it is left empty, never without storage.
TEST(Resize, ARefusedSizeKeepsTheOldSizeOrLeavesItEmpty) {
    auto alloc = std::make_shared<FakeAllocator>();
    auto created = Framebuffer::with_allocator(alloc, 6, 2);
    ASSERT_TRUE(created.is_ok());
    Framebuffer fb = std::move(created).value();
    ASSERT_TRUE(fb.fill_bgra({0, 0, 6, 2}, 0xFF112233).is_ok());

    alloc->error = FramebufferError::StorageUnavailable;
    // Set so that the new size of 10000 pixels is refused, while the old one of 12 can be
    // allocated again as the fallback.
    alloc->refuse_from = 100 * 100;
    auto r = fb.resize(100, 100);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), FramebufferError::StorageUnavailable);
    EXPECT_EQ(fb.width(), 6u);
    EXPECT_EQ(fb.height(), 2u);
    EXPECT_EQ(fb.generation(), 1u);  // its pixels are new
    for (auto b : fb.pixels()) ASSERT_EQ(b, 0);
    // Only the replacement storage, 48 bytes, may be alive after the failed attempt.
    EXPECT_EQ(alloc->live->now, 6u * 2 * 4);
    // Colours the cleared picture again, so the overflow check that follows can show that its
    // pixels survive.
    ASSERT_TRUE(fb.fill_bgra({0, 0, 6, 2}, 0xFF445566).is_ok());

    // A size that overflows is refused before anything is let go.
    EXPECT_EQ(fb.resize(kU32Max, kU32Max).error(), FramebufferError::DimensionsOverflow);
    EXPECT_EQ(fb.generation(), 1u);
    EXPECT_EQ(pixel_at(fb, 5, 1), (std::array<std::uint8_t, 4>{0x66, 0x55, 0x44, 0xFF}));

    // Now the old size is refused as well, so the fallback fails too and the framebuffer ends up 0
    // by 0.
    alloc->refuse_from = 0;
    EXPECT_EQ(fb.resize(100, 100).error(), FramebufferError::StorageUnavailable);
    EXPECT_EQ(fb.width(), 0u);
    EXPECT_EQ(fb.height(), 0u);
    // Drawing on the empty framebuffer must answer with an ordinary bounds error, and a later
    // resize must bring it back to use.
    EXPECT_EQ(fb.fill_bgra({0, 0, 1, 1}, 0).error(), FramebufferError::RectOutside);
    alloc->error.reset();
    ASSERT_TRUE(fb.resize(3, 3).is_ok());
    EXPECT_EQ(fb.width(), 3u);
}

TEST(WriteBgra, ChecksInOrderAndLeavesThePictureUntouched) {
    struct Case {
        const char* name;
        Rect rect;
        std::uint64_t source_stride;
        std::size_t source_len;
        std::optional<FramebufferError> expected;
    };
    // The rows fix the order of the checks. Edge overflow comes before bounds, and (7,0,2,1) with
    // stride 1 and no data breaks three rules yet must report the bounds. Three pixels need a
    // stride of 12, so 11 fails. Two rows at stride 16 need 16 + 12 = 28 bytes, since the last row
    // carries no padding, so 27 fails. The stride is checked even when the height is 0.
    const Case cases[] = {
        {"edge overflows", {kU32Max, 0, 2, 1}, 8, 8, FramebufferError::DimensionsOverflow},
        {"outside", {7, 0, 2, 1}, 8, 8, FramebufferError::RectOutside},
        {"outside below", {0, 7, 1, 2}, 4, 8, FramebufferError::RectOutside},
        {"outside beats bad stride", {7, 0, 2, 1}, 1, 0, FramebufferError::RectOutside},
        {"stride width x 4 - 1", {1, 1, 3, 2}, 11, 100, FramebufferError::SourceStrideTooSmall},
        {"one byte too few", {1, 1, 3, 2}, 16, 16 + 12 - 1, FramebufferError::SourceTooShort},
        {"last row needs no padding", {1, 1, 3, 2}, 16, 16 + 12, std::nullopt},
        {"empty rectangle", {8, 8, 0, 0}, 0, 0, std::nullopt},
        {"empty but stride too small", {0, 0, 2, 0}, 7, 0, FramebufferError::SourceStrideTooSmall},
    };
    for (const auto& c : cases) {
        Framebuffer fb = make(8, 8, 64);
        fill_random(fb, 7);
        // Taken after the random fill, so a partial write before the error would show up in the
        // comparison.
        const auto before = visible(fb);
        std::vector<std::uint8_t> source(c.source_len, 0xAB);
        auto r = fb.write_bgra(c.rect, source, c.source_stride);
        if (c.expected) {
            ASSERT_TRUE(r.is_err()) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
            EXPECT_EQ(visible(fb), before) << c.name;
        } else {
            EXPECT_TRUE(r.is_ok()) << c.name;
        }
    }
}

TEST(WriteBgra, CopiesRowsFromAPaddedSource) {
    Framebuffer fb = make(5, 4, 64);
    // Two rows of three pixels, with a 4-byte pad between source rows.
    std::vector<std::uint8_t> source(16 + 12);
    // Each byte holds its own offset plus one, so a pixel's value tells where it was read. The
    // third pixel of the first row comes from offsets 8 to 11 and reads 9 to 12; the second row
    // starts at offset 16 and reads 17 onwards, skipping the pad.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(fb.write_bgra({1, 2, 3, 2}, source, 16).is_ok());
    EXPECT_EQ(pixel_at(fb, 1, 2), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(pixel_at(fb, 3, 2), (std::array<std::uint8_t, 4>{9, 10, 11, 12}));
    EXPECT_EQ(pixel_at(fb, 1, 3), (std::array<std::uint8_t, 4>{17, 18, 19, 20}));
    // Neighbours to the left, right and above must stay zero, which catches a copy that runs past
    // the rectangle.
    EXPECT_EQ(pixel_at(fb, 0, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel_at(fb, 4, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel_at(fb, 1, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(FillBgra, StoresLittleEndianAndChecksBounds) {
    Framebuffer fb = make(4, 3, 64);
    ASSERT_TRUE(fb.fill_bgra({1, 1, 2, 2}, 0x80112233u).is_ok());
    // 0xAARRGGBB: blue first.
    EXPECT_EQ(pixel_at(fb, 1, 1), (std::array<std::uint8_t, 4>{0x33, 0x22, 0x11, 0x80}));
    EXPECT_EQ(pixel_at(fb, 2, 2), (std::array<std::uint8_t, 4>{0x33, 0x22, 0x11, 0x80}));
    EXPECT_EQ(pixel_at(fb, 0, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel_at(fb, 3, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

    EXPECT_EQ(fb.fill_bgra({3, 0, 2, 1}, 1).error(), FramebufferError::RectOutside);
    // An edge past 32 bits counts as outside here, whereas write_bgra answers DimensionsOverflow
    // for the same rectangle.
    EXPECT_EQ(fb.fill_bgra({kU32Max, 0, 2, 1}, 1).error(), FramebufferError::RectOutside);
    EXPECT_EQ(fb.fill_bgra({0, kU32Max, 1, 2}, 1).error(), FramebufferError::RectOutside);
    // An empty rectangle may sit exactly on the far corner, but not beyond it: x = 5 in a picture
    // 4 wide is refused even with width 0.
    EXPECT_TRUE(fb.fill_bgra({4, 3, 0, 0}, 1).is_ok());
    EXPECT_EQ(fb.fill_bgra({5, 0, 0, 1}, 1).error(), FramebufferError::RectOutside);
}

TEST(RowsMut, WindowCoversTheRectangleOnly) {
    Framebuffer fb = make(10, 6, 64);  // stride 64
    auto rows = fb.rows_mut({2, 1, 3, 4});
    ASSERT_TRUE(rows.is_ok());
    EXPECT_EQ(rows->stride, 64u);
    // Three full strides plus the 12 bytes of the last row make 204. The window stops there, so it
    // never reaches the pixels to the right of the rectangle in its last row.
    EXPECT_EQ(rows->bytes.size(), 3u * 4 + 64 * 3);
    // One row down is 64 bytes and two pixels across are 8 more, so the window begins 72 bytes
    // into the storage.
    EXPECT_EQ(rows->bytes.data(), fb.pixels().data() + 64 + 8);
    auto empty = fb.rows_mut({10, 6, 0, 0});
    ASSERT_TRUE(empty.is_ok());
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_EQ(fb.rows_mut({8, 0, 3, 1}).error(), FramebufferError::RectOutside);
    // kU32Max + 1 wraps to 0 in 32 bits and would then seem to lie inside the picture.
    EXPECT_EQ(fb.rows_mut({1, kU32Max, 1, 1}).error(), FramebufferError::RectOutside);
}

// copy_rect must give the same picture as copying through a temporary.
TEST(CopyRect, OverlappingCopiesMatchACopyThroughATemporary) {
    struct Case {
        const char* name;
        Rect dst;
        std::uint32_t sx, sy;
    };
    // The size comes from dst, while sx and sy give the source corner. The overlaps run in every
    // direction because each needs its own copying order: moving down with the top row first would
    // overwrite rows before they were read and smear row 0 over the picture, and moving right
    // within one row has the same problem between pixels.
    const Case cases[] = {
        {"one row down onto itself", {0, 1, 12, 8}, 0, 0},
        {"one row up", {0, 0, 12, 8}, 0, 1},
        {"one column right", {1, 0, 11, 9}, 0, 0},
        {"one column left", {0, 0, 11, 9}, 1, 0},
        {"diagonal down right", {3, 2, 7, 6}, 1, 1},
        {"diagonal up left", {1, 1, 7, 6}, 3, 2},
        {"same row, right", {4, 3, 6, 1}, 2, 3},
        {"onto itself", {2, 2, 5, 5}, 2, 2},
        {"disjoint", {0, 0, 3, 3}, 8, 5},
    };
    // Twelve pixels take 48 bytes, so the first pass has no padding and the second, at stride 64,
    // has 16 bytes after each row.
    for (std::uint64_t alignment : {0u, 64u}) {
        for (const auto& c : cases) {
            Framebuffer fb = make(12, 9, alignment);
            fill_random(fb, 42);
            // Reference: read the source block first, then write it.
            std::vector<std::uint8_t> block;
            for (std::uint32_t r = 0; r < c.dst.height; ++r) {
                const auto* p = fb.pixels().data() + (c.sy + r) * fb.stride() + c.sx * 4;
                block.insert(block.end(), p, p + c.dst.width * 4);
            }
            // Same size, alignment and seed as the framebuffer under test, so both start from the
            // same picture.
            Framebuffer expected = make(12, 9, alignment);
            fill_random(expected, 42);
            // The block was gathered without padding, so its stride is exactly one rectangle row.
            ASSERT_TRUE(expected.write_bgra(c.dst, block, c.dst.width * 4).is_ok());

            ASSERT_TRUE(fb.copy_rect(c.dst, c.sx, c.sy).is_ok()) << c.name;
            EXPECT_EQ(visible(fb), visible(expected)) << c.name << " alignment " << alignment;
        }
    }
}

TEST(CopyRect, BlocksOutsideAreRefused) {
    Framebuffer fb = make(8, 8);
    fill_random(fb, 1);
    const auto before = visible(fb);
    EXPECT_EQ(fb.copy_rect({0, 0, 4, 4}, 5, 0).error(), FramebufferError::RectOutside);
    EXPECT_EQ(fb.copy_rect({0, 0, 4, 4}, 0, 5).error(), FramebufferError::RectOutside);
    EXPECT_EQ(fb.copy_rect({5, 0, 4, 4}, 0, 0).error(), FramebufferError::RectOutside);
    // In 32 bits kU32Max + 4 wraps to 3, and the next line's kU32Max - 1 + 4 wraps to 2. Both
    // would pass a bounds check made on the wrapped sum.
    EXPECT_EQ(fb.copy_rect({0, 0, 4, 4}, kU32Max, 0).error(), FramebufferError::RectOutside);
    EXPECT_EQ(fb.copy_rect({0, 0, 4, 4}, 0, kU32Max - 1).error(), FramebufferError::RectOutside);
    EXPECT_EQ(visible(fb), before);
    EXPECT_TRUE(fb.copy_rect({8, 8, 0, 0}, 8, 8).is_ok());
}

TEST(SharedFramebuffer, GuardsReachTheFramebuffer) {
    SharedFramebuffer shared(make(3, 3));
    // The write guard is a temporary that goes away at the end of this statement. Kept in a
    // variable, it would still hold the lock when the reads below ask for it.
    ASSERT_TRUE(shared.write()->fill_bgra({0, 0, 3, 3}, 0xFF000001).is_ok());
    auto reader = shared.read();
    auto second_reader = shared.read();  // readers share the lock
    EXPECT_EQ(pixel_at(*reader, 2, 2)[0], 1);
    EXPECT_EQ(second_reader->width(), 3u);
}

}  // namespace
}  // namespace framebuffer
