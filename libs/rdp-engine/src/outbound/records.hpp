#pragma once
// What the outgoing queue holds: one record per thing the connection must
// send, in sending order. The session encodes them (input events, refresh
// requests, monitor layouts, frame acknowledgements, clipboard PDUs); the
// link's thread reads them back and has the protocol library send each.
// Records are small and fixed in size except bulk ones, so input needs no
// allocation and the queue's limits can be counted in bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "runtime/result.hpp"
#include "session_core/buffer.hpp"

namespace rdp_engine::outbound {

namespace record {
// A set-1 keyboard event.
struct Key {
    std::uint8_t code = 0;
    bool extended = false;   // E0 prefix
    bool extended1 = false;  // E1 prefix
    bool release = false;
    bool operator==(const Key&) const = default;
};
// One UTF-16 code unit typed as such.
struct Unicode {
    std::uint16_t unit = 0;
    bool release = false;
    bool operator==(const Unicode&) const = default;
};
// A pointer event: PTRFLAGS_* with a wheel rotation in its low nine bits.
struct Pointer {
    std::uint16_t flags = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Pointer&) const = default;
};
// An extended pointer event (PTRXFLAGS_*: the X buttons).
struct ExtendedPointer {
    std::uint16_t flags = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const ExtendedPointer&) const = default;
};
// A refresh of the whole desktop.
struct Refresh {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Refresh&) const = default;
};
// A monitor layout of one primary monitor (display control).
struct MonitorLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Percent; 0 for none.
    std::uint32_t scale = 0;
    bool operator==(const MonitorLayout&) const = default;
};
// A Graphics Pipeline frame acknowledgement.
struct FrameAcknowledge {
    std::uint32_t queue_depth = 0;
    std::uint32_t frame_id = 0;
    std::uint32_t frames_decoded = 0;
    bool operator==(const FrameAcknowledge&) const = default;
};
// One clipboard-channel PDU, whole.
struct Bulk {
    std::span<const std::uint8_t> bytes;
    bool operator==(const Bulk& other) const {
        return std::equal(bytes.begin(), bytes.end(), other.bytes.begin(), other.bytes.end());
    }
};
}  // namespace record

using Record =
    std::variant<record::Key, record::Unicode, record::Pointer, record::ExtendedPointer,
                 record::Refresh, record::MonitorLayout, record::FrameAcknowledge, record::Bulk>;

// Bytes the record takes in the queue.
std::size_t record_size(const Record& record) noexcept;

// Appends the record, or fails with `Full` and changes nothing.
runtime::Result<void, session_core::buffer::BufferError> append_record(
    session_core::buffer::FixedIoBuffer& out, const Record& record);

// The record at the front of `bytes` and its size; none when `bytes` do not
// start with a whole record. A bulk record's bytes point into `bytes`.
struct ReadRecord {
    Record record;
    std::size_t size = 0;
};
std::optional<ReadRecord> read_record(std::span<const std::uint8_t> bytes) noexcept;

// Pointer flags (MS-RDPBCGR TS_POINTER_EVENT, TS_POINTERX_EVENT).
inline constexpr std::uint16_t kPtrWheelNegative = 0x0100;
inline constexpr std::uint16_t kPtrWheel = 0x0200;
inline constexpr std::uint16_t kPtrHWheel = 0x0400;
inline constexpr std::uint16_t kPtrMove = 0x0800;
inline constexpr std::uint16_t kPtrButton1 = 0x1000;
inline constexpr std::uint16_t kPtrButton2 = 0x2000;
inline constexpr std::uint16_t kPtrButton3 = 0x4000;
inline constexpr std::uint16_t kPtrDown = 0x8000;
inline constexpr std::uint16_t kPtrXButton1 = 0x0001;
inline constexpr std::uint16_t kPtrXButton2 = 0x0002;
inline constexpr std::uint16_t kPtrXDown = 0x8000;

}  // namespace rdp_engine::outbound
