/*
 * Holds unread bytes in one fixed block, between start_ and end_, with free space after end_ and
 * already consumed space before start_. A producer either calls append, or asks for a span, writes
 * into it and reports the count with commit; consume then advances start_. When the free tail is
 * too short, the unread bytes are moved to the front, so spans taken earlier must not be used
 * after a later call that may compact. Capacity never grows, and a refused operation leaves both
 * positions unchanged.
 */
#include "session_core/buffer.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace session_core::buffer {

namespace {

// From this size on a buffer is mapped rather than allocated.
constexpr std::size_t kMappedBuffer = 256 * 1024;

}  // namespace

const char* to_string(BufferError error) noexcept {
    switch (error) {
        case BufferError::Full:
            return "fixed I/O buffer is full";
        case BufferError::CommitBeyondTail:
            return "attempted to commit more bytes than writable capacity";
        case BufferError::ConsumeBeyondData:
            return "attempted to consume more bytes than are readable";
    }
    return "unknown buffer error";
}

const char* debug_name(BufferError error) noexcept {
    switch (error) {
        case BufferError::Full:
            return "Full";
        case BufferError::CommitBeyondTail:
            return "CommitBeyondTail";
        case BufferError::ConsumeBeyondData:
            return "ConsumeBeyondData";
    }
    return "Unknown";
}

FixedIoBuffer::FixedIoBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
        std::fputs("I/O buffer capacity must be non-zero\n", stderr);
        std::abort();
    }
    // Every byte starts at zero, without the buffer being written first.
    if (capacity >= kMappedBuffer) {
        void* mapped =
            ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        // The deleter keeps the mapped length because munmap needs it; zero marks a heap block
        // instead.
        bytes_ = std::unique_ptr<std::uint8_t[], detail::BufferRelease>(
            static_cast<std::uint8_t*>(mapped), detail::BufferRelease{capacity});
    } else {
        bytes_.reset(static_cast<std::uint8_t*>(std::calloc(capacity, 1)));
        if (!bytes_) throw std::bad_alloc();
    }
}

void detail::BufferRelease::operator()(std::uint8_t* bytes) const noexcept {
    if (mapped != 0)
        ::munmap(bytes, mapped);
    else
        std::free(bytes);
}

void FixedIoBuffer::compact() noexcept {
    const std::size_t unread = end_ - start_;
    // The old and new ranges can overlap, which memmove permits and memcpy does not.
    if (unread > 0) std::memmove(bytes_.get(), bytes_.get() + start_, unread);
    start_ = 0;
    end_ = unread;
}

std::span<std::uint8_t> FixedIoBuffer::writable(std::size_t minimum) {
    if (start_ > 0 && tail() < minimum) compact();
    return {bytes_.get() + end_, tail()};
}

// Compacts only when the consumed space is at least as large as the unread data, which bounds the
// copying. With capacity 100, start_ 30 and end_ 90, a minimum of 20 still yields 10 bytes, where
// writable would move 60 bytes and yield 40. Callers must accept a span shorter than minimum, even
// an empty one.
std::span<std::uint8_t> FixedIoBuffer::read_tail(std::size_t minimum) {
    if (start_ > 0 && tail() < minimum && start_ >= len()) compact();
    return {bytes_.get() + end_, tail()};
}

runtime::Result<void, BufferError> FixedIoBuffer::append(std::span<const std::uint8_t> bytes) {
    // All or nothing: when even a compacted buffer cannot take the bytes,
    // fail before moving anything.
    if (capacity_ - len() < bytes.size()) return runtime::Err{BufferError::Full};
    if (start_ > 0 && tail() < bytes.size()) compact();
    if (!bytes.empty()) std::memcpy(bytes_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
    return {};
}

runtime::Result<void, BufferError> FixedIoBuffer::commit(std::size_t n) {
    if (n > tail()) return runtime::Err{BufferError::CommitBeyondTail};
    end_ += n;
    return {};
}

runtime::Result<void, BufferError> FixedIoBuffer::consume(std::size_t n) {
    if (n > end_ - start_) return runtime::Err{BufferError::ConsumeBeyondData};
    start_ += n;
    // An emptied buffer regains its whole capacity here without a move.
    if (start_ == end_) start_ = end_ = 0;
    return {};
}

}  // namespace session_core::buffer
