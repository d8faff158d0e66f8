#pragma once
// FixedIoBuffer: the fixed-capacity byte buffer between an engine and its
// socket. Bytes are appended (or received) at the end and consumed from the
// front; the unread part moves to the front only when the free tail is too
// short. The storage never grows, so a peer cannot make a session allocate
// without bound: a buffer that cannot take more bytes reports `Full`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.hpp"

namespace session_core::buffer {

enum class BufferError : std::uint8_t {
    Full = 0,               // "fixed I/O buffer is full"
    CommitBeyondTail = 1,   // "attempted to commit more bytes than writable capacity"
    ConsumeBeyondData = 2,  // "attempted to consume more bytes than are readable"
};

// The fixed English display text.
const char* to_string(BufferError error) noexcept;
// The variant name.
const char* debug_name(BufferError error) noexcept;

namespace detail {
// Large buffers are mapped straight from the system, whose pages come zeroed
// when first touched: a connection's receive buffer then costs only the
// pages its reads reach.
struct BufferRelease {
    std::size_t mapped = 0;  // the mapping's length; 0: from calloc
    void operator()(std::uint8_t* bytes) const noexcept;
};
}  // namespace detail

class FixedIoBuffer {
  public:
    // Zero-filled storage of `capacity` bytes. A capacity of 0 is a
    // programming error and stops the program.
    explicit FixedIoBuffer(std::size_t capacity);

    FixedIoBuffer(FixedIoBuffer&&) noexcept = default;
    FixedIoBuffer& operator=(FixedIoBuffer&&) noexcept = default;
    FixedIoBuffer(const FixedIoBuffer&) = delete;
    FixedIoBuffer& operator=(const FixedIoBuffer&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t start() const noexcept { return start_; }
    std::size_t end() const noexcept { return end_; }
    // Number of unread bytes.
    std::size_t len() const noexcept { return end_ - start_; }
    bool empty() const noexcept { return start_ == end_; }

    // The unread bytes.
    std::span<const std::uint8_t> readable() const noexcept {
        return {bytes_.get() + start_, end_ - start_};
    }

    // The whole writable tail, compacted first when unread bytes sit after
    // the front and the tail is shorter than `minimum`. The result may still
    // be shorter than `minimum`; fill it and then `commit` what was written.
    std::span<std::uint8_t> writable(std::size_t minimum);

    // The writable tail for a read that may come up short: compacted first
    // only when the tail is shorter than `minimum` and the unread bytes are
    // no more than the consumed bytes before them. A move then costs no more
    // than what was consumed since the last one, so a reader that takes a
    // few bytes at a time from a full buffer pays a constant per byte
    // instead of a move of the whole buffer per read. May be empty while
    // the unread bytes still fill most of the buffer.
    std::span<std::uint8_t> read_tail(std::size_t minimum);

    // Copies every byte to the tail (compacting first when needed) or,
    // when they cannot all fit, fails with `Full` and changes nothing.
    runtime::Result<void, BufferError> append(std::span<const std::uint8_t> bytes);

    // Marks `n` bytes of the writable tail as filled.
    runtime::Result<void, BufferError> commit(std::size_t n);

    // Drops `n` unread bytes from the front; a buffer consumed to empty
    // starts again at index 0.
    runtime::Result<void, BufferError> consume(std::size_t n);

  private:
    void compact() noexcept;
    std::size_t tail() const noexcept { return capacity_ - end_; }

    std::unique_ptr<std::uint8_t[], detail::BufferRelease> bytes_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace session_core::buffer
