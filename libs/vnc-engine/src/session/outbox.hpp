#pragma once
// Outbox: every byte a running connection sends passes through here, in the
// order it was queued: the session task's messages, the input events of the
// UI thread (serialised by the InputState under the same lock), the bytes
// that switch the Apple record layer on. The writer task drains it with
// `take`, at most 16 KiB per batch, cut exactly where records begin.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/result.hpp"
#include "session/input.hpp"
#include "session_core/buffer.hpp"
#include "session_core/error.hpp"
#include "viewer_core/input.hpp"
#include "vnc_engine/apple_record.hpp"

namespace vnc_engine::session::outbox {

using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionError;
using Status = runtime::Result<void, SessionError>;
using Sealer = apple_record::AppleRecordSealer;

inline constexpr std::size_t kQueueCapacity = 1'048'576;
inline constexpr std::size_t kInputReserve = 4096;
inline constexpr std::size_t kChunkHoldBack = 131'072;
inline constexpr std::size_t kBatch = 16'384;

// The writer's sealers: the current one seals every batch; the next one
// takes over once the batch in the scratch has been written.
struct WriterSealers {
    std::optional<Sealer> current;
    std::optional<Sealer> next;
};

enum class Taken { Moved, NothingToSend, ClosedAndDrained };

class Outbox final : public viewer_core::input::InputSink {
  public:
    Outbox(input::InputState input, bool view_only);

    // Whether the bytes were queued (not queued: no room now; try later).
    runtime::Result<bool, SessionError> append(std::span<const std::uint8_t> bytes);
    // The chunk back when it cannot be queued now.
    runtime::Result<std::optional<std::vector<std::uint8_t>>, SessionError> send_chunk(
        std::vector<std::uint8_t> chunk);
    // The message back when another message is still held.
    runtime::Result<std::optional<std::vector<std::uint8_t>>, SessionError> send_drop(
        std::vector<std::uint8_t> message, std::optional<viewer_core::input::Point> press);
    Status release_drop(std::optional<viewer_core::input::Point> position, FixedIoBuffer& out);
    Status set_input_cipher(auth::AppleInputCipher cipher);
    // Queues `bytes`; everything handed out after them is sealed by `sealer`.
    Status rekey(std::span<const std::uint8_t> bytes, Sealer sealer);
    void close();
    void set_view_only(bool view_only);
    void set_geometry(std::optional<input::DisplayGeometry> geometry);

    viewer_core::input::InputResult motion(const viewer_core::input::Motion& motion) override;
    viewer_core::input::InputResult event(const viewer_core::input::InputEvent& event) override;

    // Writer side.
    runtime::Result<Taken, SessionError> take(FixedIoBuffer& scratch, WriterSealers& sealers);
    // Closes the outbox and queues the releases of everything the host still
    // sees pressed; the writer then drains with `take` as usual.
    void begin_finish();

    runtime::Notify& writer_wake() noexcept { return wake_; }
    runtime::Notify& space() noexcept { return space_; }

    // For tests and the snapshot.
    std::size_t queued() const;
    bool closed() const;
    bool holding() const;
    std::uint64_t handed() const;

  private:
    struct Held {
        std::vector<std::uint8_t> bytes;
        std::size_t position = 0;
    };
    struct PendingSwitch {
        std::uint64_t position = 0;
        Sealer sealer;
    };
    struct DeferredButton {
        double x = 0, y = 0;
        std::uint8_t buttons = 0;
    };

    std::size_t free_room() const noexcept { return queue_.capacity() - queue_.len(); }
    bool input_room() const noexcept { return !held_ && free_room() >= kInputReserve; }
    // Serialises deferred releases and the pending motion while room lasts.
    Status serialize_waiting();
    bool defer_release(const viewer_core::input::InputEvent& event);

    mutable std::mutex mutex_;
    runtime::Notify wake_;
    runtime::Notify space_;
    FixedIoBuffer queue_{kQueueCapacity};
    std::optional<Held> held_;
    std::optional<PendingSwitch> switch_;
    input::InputState input_;
    std::optional<viewer_core::input::Motion> motion_;
    std::optional<SessionError> input_failure_;
    std::uint64_t handed_ = 0;
    bool view_only_ = false;
    bool closed_ = false;
    // Releases that arrived while there was no room: sent first once there is.
    std::vector<viewer_core::key::Key> deferred_keys_;
    std::optional<DeferredButton> deferred_button_;
    bool deferred_release_all_ = false;
};

}  // namespace vnc_engine::session::outbox
