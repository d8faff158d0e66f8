// The global operator new of the test binary: malloc, with a per-thread
// tally that AllocationWatch turns on.

#include "rdp_codecs_testing/allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

struct Tally {
    int watches = 0;
    std::size_t total = 0;
    std::size_t largest = 0;
};
// Being per thread, it needs no lock, and requests from other threads leave a watch's figures
// alone.
thread_local Tally tally;

void* allocate(std::size_t size, std::size_t align = 0) {
    // The size is tallied as requested, before zero is raised to one, and even when the allocation
    // then fails. Frees subtract nothing, so total is a running sum and not a peak.
    if (tally.watches > 0) {
        tally.total += size;
        if (size > tally.largest) tally.largest = size;
    }
    // malloc(0) may return null, which the throwing forms of operator new would take for failure.
    if (size == 0) size = 1;
    void* p = nullptr;
    // The default of 0 lands in malloc. Memory from posix_memalign may be released with free too,
    // so the delete operators need not know which branch served a pointer.
    if (align > alignof(std::max_align_t)) {
        if (posix_memalign(&p, align, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size);
    }
    return p;
}

}  // namespace

namespace codec_test {

AllocationWatch::AllocationWatch() {
    // Just the outermost watch clears the figures. One nested inside it shares them: if 100 bytes
    // were counted before it began, its total() starts at 100.
    if (tally.watches++ == 0) tally = Tally{1, 0, 0};
}
AllocationWatch::~AllocationWatch() {
    --tally.watches;
}
std::size_t AllocationWatch::total() const {
    return tally.total;
}
std::size_t AllocationWatch::largest() const {
    return tally.largest;
}

}  // namespace codec_test

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocate(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = allocate(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
