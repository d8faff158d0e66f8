/*
 * Queues what the session sends to the host and hands it over in whole records to the writing
 * thread. Input and ordinary records are encoded at once into one bounded buffer; clipboard frames
 * wait in a backlog and enter it PDU by PDU, and of the pointer's moves only the latest position
 * is kept. One mutex guards all this state. The writer's pump() repeats take() and send until the
 * queue is idle, blocked or closed, and finish() then sends the final releases before a deadline.
 * An input error is parked until the buffer has drained, then take() reports it.
 */
#include "outbound/outbox.hpp"

namespace rdp_engine::outbound {

namespace {

namespace vi = viewer_core::input;
using session_core::error::SessionErrorKind;

SessionError writer_ended() {
    return {SessionErrorKind::Connect, "socket writer ended"};
}

SessionError buffer_full() {
    return {SessionErrorKind::InputBackpressure,
            "the host stopped reading; the outgoing buffer is full"};
}

SessionError malformed_bulk() {
    return SessionError::protocol("a queued clipboard frame is malformed");
}

// What a bulk record adds to its PDU. It serves both the room check in admit_bulk() and the buffer
// size in take(), so it must match what append_record() writes.
constexpr std::size_t kBulkRecordHeader = 5;

}  // namespace

// Gives the size a PDU claims, header included, without checking that so many bytes are there;
// callers compare it with what they hold. Length bytes 10 02 00 00 (hex) are little-endian 0x210 =
// 528, so the result is 536. The 64-bit sum cannot wrap even for the largest length.
std::optional<std::uint64_t> clipboard_pdu_size(std::span<const std::uint8_t> b) noexcept {
    // msgType (2), msgFlags (2), dataLen (4), then dataLen bytes.
    if (b.size() < 8) return std::nullopt;
    const std::uint64_t data =
        static_cast<std::uint64_t>(b[4]) | (static_cast<std::uint64_t>(b[5]) << 8) |
        (static_cast<std::uint64_t>(b[6]) << 16) | (static_cast<std::uint64_t>(b[7]) << 24);
    return 8 + data;
}

Outbox::Outbox(input::InputState input, bool view_only)
    : input_(std::move(input)), view_only_(view_only) {}

// The lock ends before the wake, so the woken thread does not run into it. A refused record
// changes nothing and does not park an error.
Status Outbox::append(const Record& record) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        // The room kept for input stays free: releases always fit.
        if (record_size(record) + kInputReserve > free_room()) return runtime::Err{buffer_full()};
        if (auto r = append_record(buffer_, record); !r)
            return runtime::Err{SessionError::from(r.error())};
    }
    wake();
    return {};
}

// A frame may hold several PDUs; their layout is checked only when admit_bulk() reaches them. An
// empty frame is accepted and dropped, even after closing.
Status Outbox::append_bulk(std::vector<std::uint8_t> frame) {
    if (frame.empty()) return {};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        if (bulk_queued_ + frame.size() > kBulkBacklogLimit)
            return runtime::Err{
                SessionError{SessionErrorKind::InputBackpressure,
                             "the host stopped reading; the clipboard backlog is full"}};
        // Counted before the move, which takes the bytes out of frame.
        bulk_queued_ += frame.size();
        backlog_.push_back(std::move(frame));
    }
    wake();
    return {};
}

// True only at this moment: another append_bulk() may take the room as soon as the lock is
// released.
std::uint64_t Outbox::bulk_room() const {
    std::lock_guard lock(mutex_);
    return bulk_queued_ >= kBulkBacklogLimit ? 0 : kBulkBacklogLimit - bulk_queued_;
}

// The caller holds the mutex. Offset and count describe the backlog, so the three are reset
// together.
void Outbox::drop_backlog() {
    backlog_.clear();
    bulk_offset_ = 0;
    bulk_queued_ = 0;
}

// Records already in the buffer stay and are still handed out; only the unsent clipboard data is
// dropped.
void Outbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        drop_backlog();
    }
    wake();
}

void Outbox::set_view_only(bool on) {
    std::lock_guard lock(mutex_);
    // What is held now would never be released while input is dropped.
    if (on && !view_only_ && !closed_) (void)input_.release_all(buffer_);
    view_only_ = on;
}

void Outbox::set_keyboard_mode(KeyboardMode mode) {
    std::lock_guard lock(mutex_);
    input_.set_keyboard_mode(mode);
}

void Outbox::set_reactivating(bool on) {
    std::lock_guard lock(mutex_);
    input_.set_reactivating(on);
    // The waiting position was meant for the desktop before the change.
    if (on) pending_motion_.reset();
}

void Outbox::set_host_flags(std::uint16_t flags) {
    std::lock_guard lock(mutex_);
    input_.set_host_flags(flags);
}

// The caller holds the mutex. The position is cleared before the view-only test, so a move made
// while viewing only is dropped and does not surface later.
Status Outbox::encode_motion() {
    if (!pending_motion_) return {};
    const auto m = *pending_motion_;
    pending_motion_.reset();
    if (view_only_) return {};
    return input_.motion(m.x, m.y, buffer_);
}

vi::InputResult Outbox::motion(const vi::Motion& motion) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{vi::InputError::Closed};
        // Overwrites the position not yet sent: moves to 10, 20 and 30 between two takes reach the
        // host as 30 alone.
        pending_motion_ = vi::Point{motion.x, motion.y};
    }
    wake();
    return {};
}

// The order of the cases matters. A release is tested before the parked error, so it still passes
// when other input is refused. The first event that finds too little room parks an error, and
// further ones get Backpressure until take() has reported it. Events dropped during a reactivation
// count as accepted.
vi::InputResult Outbox::event(const vi::InputEvent& event) {
    vi::InputResult answer{};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{vi::InputError::Closed};
        if (input_.reactivating()) {
            // Dropped, not queued: the host is renegotiating the session.
        } else if (input::InputState::is_release(event) &&
                   (pending_error_ || free_room() < kInputReserve)) {
            // A release goes into the room kept for input, whatever else is
            // refused; there is at most one per held key or button.
            if (input_.releases_something(event)) {
                auto done = input_.serialize(event, buffer_, view_only_);
                if (!done && !pending_error_) pending_error_ = std::move(done).error();
            }
        } else if (pending_error_) {
            answer = runtime::Err{vi::InputError::Backpressure};
        } else if (free_room() < kInputReserve) {
            pending_error_ = SessionError::input_backpressure();
            answer = runtime::Err{vi::InputError::Backpressure};
        } else {
            // The waiting move goes first, so that a click lands where the pointer is now.
            auto done = encode_motion();
            if (done) done = input_.serialize(event, buffer_, view_only_);
            if (!done) {
                // The caller hears only Backpressure; the real cause is kept for take().
                pending_error_ = std::move(done).error();
                answer = runtime::Err{vi::InputError::Backpressure};
            }
        }
    }
    wake();
    return answer;
}

// The caller holds the mutex. Moves whole PDUs from the front of the backlog while the buffer
// keeps its bulk reserve free. With a frame of a 20 and a 30 byte PDU the offset goes to 20, then
// to 50, the frame's size, and the frame is removed. Too little room is no error: the offset
// remembers where to go on.
Status Outbox::admit_bulk() {
    while (!backlog_.empty()) {
        const auto& front = backlog_.front();
        const auto rest =
            std::span<const std::uint8_t>(front).subspan(static_cast<std::size_t>(bulk_offset_));
        const auto size = clipboard_pdu_size(rest);
        // A PDU cut off at the end of its frame is refused; it is not continued in the next frame.
        if (!size || *size > rest.size()) return runtime::Err{malformed_bulk()};
        const std::size_t n = static_cast<std::size_t>(*size);
        if (n + kBulkRecordHeader + kBulkReserve > free_room()) return {};  // the rest waits
        if (auto r = append_record(buffer_, record::Bulk{rest.first(n)}); !r)
            return runtime::Err{SessionError::from(r.error())};
        bulk_offset_ += n;
        bulk_queued_ -= n;
        if (bulk_offset_ == front.size()) {
            backlog_.pop_front();
            bulk_offset_ = 0;
        }
    }
    return {};
}

// Fills either scratch or oversize for one Data answer, not both.
runtime::Result<Outbox::Taken, SessionError> Outbox::take(FixedIoBuffer& scratch,
                                                          std::vector<std::uint8_t>& oversize) {
    std::lock_guard lock(mutex_);
    // What was accepted before the error still goes: a release among it
    // would otherwise wait for the final drain, which has a deadline.
    if (pending_error_ && buffer_.empty()) {
        auto error = std::move(*pending_error_);
        pending_error_.reset();
        return runtime::Err{std::move(error)};
    }
    // Without the reserved room the move is not lost; it waits for a later take.
    if (!pending_error_ && !input_.reactivating() && free_room() >= kInputReserve) {
        if (auto r = encode_motion(); !r) return runtime::Err{std::move(r).error()};
    }
    // While an error is parked no clipboard data is added, so the buffer can run empty and the
    // error come out.
    if (!pending_error_) {
        if (auto r = admit_bulk(); !r) return runtime::Err{std::move(r).error()};
    }

    oversize.clear();
    if (buffer_.empty()) {
        if (!backlog_.empty()) {
            // A clipboard PDU too large to ever pass through the queue goes
            // alone, once nothing waits ahead of it.
            const auto& front = backlog_.front();
            const auto rest = std::span<const std::uint8_t>(front).subspan(
                static_cast<std::size_t>(bulk_offset_));
            // The size is there to read: with an empty buffer no error is parked here, so
            // admit_bulk() has just checked this PDU and left it for want of room.
            const auto n = static_cast<std::size_t>(*clipboard_pdu_size(rest));
            FixedIoBuffer head(kBulkRecordHeader + n);
            (void)append_record(head, record::Bulk{rest.first(n)});
            oversize.assign(head.readable().begin(), head.readable().end());
            bulk_offset_ += n;
            bulk_queued_ -= n;
            if (bulk_offset_ == front.size()) {
                backlog_.pop_front();
                bulk_offset_ = 0;
            }
            return Taken::Data;
        }
        // Closed is told only once the buffer is empty, so the records accepted before closing go
        // out first.
        return closed_ ? Taken::Closed : Taken::Idle;
    }
    // Whole records only, at most one batch; a first record larger than the
    // batch goes alone.
    const auto readable = buffer_.readable();
    std::size_t n = 0;
    // With 100 bytes free in scratch and records of 40, 50 and 30, n grows to 40 and 90; 120 would
    // not fit, so 90 bytes go and the third record waits.
    while (n < readable.size()) {
        const auto next = read_record(readable.subspan(n));
        if (!next)
            return runtime::Err{SessionError::protocol("the outgoing queue holds a broken record")};
        if (n + next->size > scratch.capacity() - scratch.len()) {
            if (n == 0) {
                oversize.assign(readable.begin(),
                                readable.begin() + static_cast<std::ptrdiff_t>(next->size));
                n = next->size;
            }
            break;
        }
        n += next->size;
    }
    if (oversize.empty()) {
        // Copied before the consume below; if the copy fails, the records are still queued.
        if (auto r = scratch.append(readable.first(n)); !r)
            return runtime::Err{SessionError::from(r.error())};
    }
    (void)buffer_.consume(n);
    return Taken::Data;
}

// Clears the parked error too, since take() would report it in place of the releases. These are
// written behind the records already buffered.
void Outbox::begin_finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drop_backlog();
    pending_motion_.reset();
    pending_error_.reset();
    (void)input_.release_all(buffer_);
}

// Counts the encoded buffer alone, not the clipboard backlog or a waiting move.
std::size_t Outbox::queued() const {
    std::lock_guard lock(mutex_);
    return buffer_.len();
}

bool Outbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---------------------------------------------------------------- writer

OutboundWriter::OutboundWriter(std::shared_ptr<Outbox> outbox, RecordSink& sink)
    : outbox_(std::move(outbox)), sink_(sink) {}

Status OutboundWriter::send_scratch() {
    auto send_all = [&](std::span<const std::uint8_t> bytes) -> Status {
        while (!bytes.empty()) {
            const auto next = read_record(bytes);
            if (!next)
                return runtime::Err{
                    SessionError::protocol("the outgoing queue holds a broken record")};
            if (auto r = sink_.send(next->record); !r) return r;
            bytes = bytes.subspan(next->size);
        }
        return {};
    };
    // Scratch is emptied below even when sending failed: take() appends to it, and old records
    // left there would go out again.
    auto sent = send_all(scratch_.readable());
    (void)scratch_.consume(scratch_.len());
    if (!sent) return sent;
    sent = send_all(oversize_);
    oversize_.clear();
    return sent;
}

runtime::Result<OutboundWriter::Pumped, SessionError> OutboundWriter::pump() {
    for (;;) {
        // A closed outbox counts as Closed even with records left, so a host that stopped reading
        // does not hold up the end; finish() gives them a last chance.
        if (!sink_.writable()) return outbox_->closed() ? Pumped::Closed : Pumped::Blocked;
        auto taken = outbox_->take(scratch_, oversize_);
        if (!taken) return runtime::Err{std::move(taken).error()};
        if (*taken == Outbox::Taken::Idle) return Pumped::Idle;
        if (*taken == Outbox::Taken::Closed) return Pumped::Closed;
        if (auto r = send_scratch(); !r) return runtime::Err{std::move(r).error()};
    }
}

// Makes a best effort: a send error, a failed wait or an empty queue ends it quietly, and what is
// unsent at the deadline stays behind.
void OutboundWriter::finish(std::chrono::steady_clock::time_point deadline) {
    outbox_->begin_finish();
    while (std::chrono::steady_clock::now() < deadline) {
        if (!sink_.wait_writable(deadline)) return;
        auto taken = outbox_->take(scratch_, oversize_);
        if (!taken || *taken != Outbox::Taken::Data) return;
        if (!send_scratch()) return;
    }
}

}  // namespace rdp_engine::outbound
