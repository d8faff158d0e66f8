#pragma once
// Outbox: everything the client sends during the active phase passes
// through this one queue, in order. The session task appends refresh
// requests, monitor layouts and frame acknowledgements, and queues clipboard
// PDUs in a backlog of their own; the UI thread encodes input straight into
// the queue through the `InputSink` interface; the link's thread takes the
// records and has the protocol library send them (`OutboundWriter`).
//
// Input stays responsive while a large clipboard transfer is under way: a
// clipboard PDU is admitted from the backlog only while 64 KiB stay free,
// input needs 4 KiB, and pointer motion is coalesced so that only the latest
// position is ever sent. A release of a held key or button is never refused
// while the outbox is open: it takes the room kept for input, so the host
// never keeps a key down that the user let go.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "input/input.hpp"
#include "outbound/records.hpp"
#include "viewer_core/input.hpp"

namespace rdp_engine::outbound {

using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionError;
using Status = runtime::Result<void, SessionError>;

inline constexpr std::size_t kQueueCapacity = 262144;
// Free bytes an input event needs.
inline constexpr std::size_t kInputReserve = 4096;
// Free bytes that must remain after admitting a clipboard PDU.
inline constexpr std::size_t kBulkReserve = 65536;
inline constexpr std::uint64_t kBulkBacklogLimit = 0x8200000;  // 130 MiB
// What one take moves at most (a larger clipboard PDU goes alone).
inline constexpr std::size_t kBatch = 16384;

// The size of the clipboard PDU at the front of `bytes` (its 8-byte header
// and the data length it names); none when the header is incomplete.
std::optional<std::uint64_t> clipboard_pdu_size(std::span<const std::uint8_t> bytes) noexcept;

class Outbox final : public viewer_core::input::InputSink {
  public:
    Outbox(input::InputState input, bool view_only);

    // Called, outside the lock, after every append, input call and close:
    // wakes whoever drains the outbox. Set once, before the outbox is shared.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    // A record of the session task. Closed: "socket writer ended"; no room:
    // "the host stopped reading; the outgoing buffer is full".
    Status append(const Record& record);
    // A frame of one or more whole clipboard PDUs; an empty one is dropped.
    Status append_bulk(std::vector<std::uint8_t> frame);
    // Bytes the clipboard backlog can still take.
    std::uint64_t bulk_room() const;
    // Ends the outbox: the backlog is dropped; what is queued still goes.
    void close();

    void set_view_only(bool on);
    void set_keyboard_mode(KeyboardMode mode);
    // While reactivating, input is dropped (not queued).
    void set_reactivating(bool on);
    void set_host_flags(std::uint16_t flags);

    viewer_core::input::InputResult motion(const viewer_core::input::Motion& motion) override;
    viewer_core::input::InputResult event(const viewer_core::input::InputEvent& event) override;

    // ---- the writer's side

    enum class Taken { Data, Idle, Closed };
    // Moves the next records into `scratch` (at most kBatch bytes, or one
    // larger clipboard PDU into `oversize`), in queue order.
    runtime::Result<Taken, SessionError> take(FixedIoBuffer& scratch,
                                              std::vector<std::uint8_t>& oversize);
    // Closes the outbox and queues the releases of every held key and
    // button after what is queued; the writer then drains it with `take`.
    void begin_finish();

    // For tests.
    std::size_t queued() const;
    bool closed() const;

  private:
    std::size_t free_room() const noexcept { return buffer_.capacity() - buffer_.len(); }
    Status admit_bulk();
    void drop_backlog();
    Status encode_motion();
    void wake() const {
        if (wake_) wake_();
    }

    mutable std::mutex mutex_;
    std::function<void()> wake_;
    FixedIoBuffer buffer_{kQueueCapacity};
    input::InputState input_;
    std::optional<SessionError> pending_error_;
    std::deque<std::vector<std::uint8_t>> backlog_;
    std::optional<viewer_core::input::Point> pending_motion_;
    std::uint64_t bulk_offset_ = 0;
    std::uint64_t bulk_queued_ = 0;
    bool view_only_ = false;
    bool closed_ = false;
};

// What the writer hands each record to: the protocol library on the link's
// thread, a recording fake in tests.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    virtual Status send(const Record& record) = 0;
    // Whether the connection takes more now. While it does not, records stay
    // in the outbox, where the queue keeps its bound and input its reserve,
    // rather than piling up in a buffer of the protocol library that is
    // thrown away with the connection.
    virtual bool writable() { return true; }
    // Waits until `writable()` or the deadline; false at the deadline.
    virtual bool wait_writable(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return true;
    }
};

// The writer, driven by the link's thread: `pump` whenever the outbox woke
// it, `finish` once at the end of the active phase.
class OutboundWriter {
  public:
    OutboundWriter(std::shared_ptr<Outbox> outbox, RecordSink& sink);

    enum class Pumped { Idle, Closed, Blocked };
    // Sends what the outbox holds now, while the sink is writable. Closed:
    // the outbox was closed and everything queued was sent, or the sink is
    // not writable and `finish` is to send the rest. Blocked: the sink takes
    // nothing more for now; pump again once it is writable. An error stops
    // the phase.
    runtime::Result<Pumped, SessionError> pump();
    // Releases every held key and button and sends what is queued until
    // `deadline`, waiting while the sink is not writable; errors end it
    // quietly.
    void finish(std::chrono::steady_clock::time_point deadline);

  private:
    Status send_scratch();

    std::shared_ptr<Outbox> outbox_;
    RecordSink& sink_;
    FixedIoBuffer scratch_{kBatch};
    std::vector<std::uint8_t> oversize_;
};

}  // namespace rdp_engine::outbound
