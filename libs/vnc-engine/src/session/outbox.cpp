/*
 * Merges protocol messages, file data and user input into one ordered byte stream that a writer
 * drains in batches. Producers add to a bounded queue under one mutex and wake the writer; a drop
 * message too large for the free room is held beside the queue and blocks later additions until it
 * is out. Input without room is refused, except that releases are deferred and the latest motion
 * is kept, to be serialised by the next event or take. Stream positions count bytes handed to the
 * writer, which lets a cipher switch fall on an exact byte.
 */
#include "session/outbox.hpp"

#include <algorithm>

namespace vnc_engine::session::outbox {

namespace {

using session_core::error::SessionErrorKind;
namespace vi = viewer_core::input;

SessionError writer_ended() {
    return {SessionErrorKind::Connect, "socket writer ended"};
}

}  // namespace

Outbox::Outbox(input::InputState input, bool view_only)
    : input_(std::move(input)), view_only_(view_only) {
    // defer_release stores a key once however often it is released, so repeated releases do not
    // lengthen this list.
    deferred_keys_.reserve(viewer_core::key::kKeyCount);
}

runtime::Result<bool, SessionError> Outbox::append(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        // Such a message could not fit even into an empty queue, so it is an error and not a false
        // that the caller would retry forever. With 1'048'576 bytes of queue and 4096 reserved for
        // input, the limit is 1'044'480 bytes.
        if (queue_.capacity() < bytes.size() + kInputReserve)
            return runtime::Err{SessionError::protocol("client message exceeds the outbox")};
        // A held message blocks this even when the queue has room: take empties the queue before
        // it continues with held_, so new bytes would land in front of it or in its middle.
        if (held_ || free_room() < bytes.size() + kInputReserve) return false;
        if (auto r = queue_.append(bytes); !r) return runtime::Err{SessionError::from(r.error())};
    }
    wake_.notify_one();
    return true;
}

runtime::Result<std::optional<std::vector<std::uint8_t>>, SessionError> Outbox::send_chunk(
    std::vector<std::uint8_t> chunk) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        if (queue_.capacity() < chunk.size() + kInputReserve)
            return runtime::Err{
                SessionError::protocol("a file transfer message exceeds the outbox")};
        // File data may not pile up, since input queued later has to wait behind it. With 100'000
        // bytes queued, a chunk of 40'000 makes 140'000, above 131'072, and goes back to the
        // caller. An empty queue skips this test, so a large chunk still gets through.
        if (held_ || (!queue_.empty() && queue_.len() + chunk.size() > kChunkHoldBack) ||
            free_room() < chunk.size() + kInputReserve)
            return std::optional<std::vector<std::uint8_t>>{std::move(chunk)};
        if (auto r = queue_.append(chunk); !r) return runtime::Err{SessionError::from(r.error())};
    }
    chunk = {};
    wake_.notify_one();
    return std::optional<std::vector<std::uint8_t>>{};
}

runtime::Result<std::optional<std::vector<std::uint8_t>>, SessionError> Outbox::send_drop(
    std::vector<std::uint8_t> message, std::optional<vi::Point> press) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        if (held_) return std::optional<std::vector<std::uint8_t>>{std::move(message)};
        FixedIoBuffer press_bytes(32);
        // The press is serialised under the same lock and placed right behind the message, so no
        // other input can come between them. A failure here returns before any of the message is
        // queued.
        if (press && !view_only_) VC_TRY(input_.drop_press(press->x, press->y, press_bytes));
        const auto extra = press_bytes.readable();
        // Unlike append, this accepts a message of any size. One that does not fit goes to held_
        // whole, press included, and is cut into batches by take. Until its last byte is out,
        // input_room is false and presses are refused.
        if (free_room() < message.size() + extra.size() + kInputReserve) {
            message.insert(message.end(), extra.begin(), extra.end());
            held_ = Held{std::move(message), 0};
        } else {
            if (auto r = queue_.append(message); !r)
                return runtime::Err{SessionError::from(r.error())};
            if (auto r = queue_.append(extra); !r)
                return runtime::Err{SessionError::from(r.error())};
        }
    }
    wake_.notify_one();
    return std::optional<std::vector<std::uint8_t>>{};
}

// Writes to `out` and not to the queue, so sending the bytes is up to the caller. Without a drop
// in progress it succeeds and writes nothing.
Status Outbox::release_drop(std::optional<vi::Point> position, FixedIoBuffer& out) {
    std::lock_guard lock(mutex_);
    if (!input_.drop_held()) return {};
    if (position)
        input_.set_position(input::wire_coordinate(position->x),
                            input::wire_coordinate(position->y));
    // Must come before button_mask is read, so that the pointer message is built from the state
    // after the drop has ended. The position is set earlier, so the release is reported at the new
    // place.
    input_.clear_drop();
    return input_.pointer(input_.button_mask(), out);
}

Status Outbox::set_input_cipher(auth::AppleInputCipher cipher) {
    std::lock_guard lock(mutex_);
    input_.set_cipher(std::move(cipher));
    return {};
}

Status Outbox::rekey(std::span<const std::uint8_t> bytes, Sealer sealer) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{writer_ended()};
        // There is room for one pending switch, and replacing it would lose the point at which the
        // earlier sealer has to start.
        if (switch_)
            return runtime::Err{
                SessionError::protocol("server rekeyed before the previous switch completed")};
        std::uint64_t position = handed_ + queue_.len();
        // The switch belongs right after `bytes`, counted from the start of the stream. With 1000
        // bytes handed out, 200 queued and 40 added, it is at 1240. If instead the queue is empty
        // and a held message of 300 has 100 out, the 40 join its end and 1000 + 340 - 100 gives
        // 1240 again.
        if (held_) {
            held_->bytes.insert(held_->bytes.end(), bytes.begin(), bytes.end());
            position += held_->bytes.size() - held_->position;
        } else {
            // There is no retry answer here: if the bytes do not fit, the call fails and no switch
            // is recorded.
            if (auto r = queue_.append(bytes); !r)
                return runtime::Err{SessionError::from(r.error())};
            position = handed_ + queue_.len();
        }
        switch_.emplace(PendingSwitch{position, std::move(sealer)});
    }
    wake_.notify_one();
    return {};
}

// Bytes already accepted stay and can still be taken, but a waiting motion or deferred release is
// no longer serialised. begin_finish is the variant that also releases what is pressed.
void Outbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_one();
}

void Outbox::set_view_only(bool view_only) {
    std::lock_guard lock(mutex_);
    view_only_ = view_only;
}

void Outbox::set_geometry(std::optional<input::DisplayGeometry> geometry) {
    std::lock_guard lock(mutex_);
    input_.set_geometry(geometry);
}

vi::InputResult Outbox::motion(const vi::Motion& motion) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{vi::InputError::Closed};
        // Overwrites a motion that has not been serialised yet, so a slow connection skips
        // intermediate positions and does not build up a backlog.
        motion_ = motion;
    }
    wake_.notify_one();
    return {};
}

// Returns true when the event was a release and has been stored; presses and other events give
// false and are left to the caller. It changes state, so call it only once there is known to be no
// room.
bool Outbox::defer_release(const vi::InputEvent& event) {
    if (const auto* key = std::get_if<vi::KeyInput>(&event); key && !key->down) {
        if (std::find(deferred_keys_.begin(), deferred_keys_.end(), key->key) ==
            deferred_keys_.end())
            deferred_keys_.push_back(key->key);
        return true;
    }
    if (const auto* button = std::get_if<vi::Button>(&event); button && !button->pressed) {
        // A release can only clear buttons; presses that were dropped stay up.
        const std::uint8_t previous =
            deferred_button_ ? deferred_button_->buttons : std::uint8_t{0xFF};
        // The newest position is kept while the masks are intersected: after a deferred 0x03, a
        // release reporting 0x05 leaves 0x01.
        deferred_button_ = DeferredButton{button->x, button->y,
                                          static_cast<std::uint8_t>(button->buttons & previous)};
        return true;
    }
    if (std::holds_alternative<vi::ReleaseAll>(event)) {
        // This covers the single releases stored so far, so they are discarded.
        deferred_release_all_ = true;
        deferred_keys_.clear();
        deferred_button_.reset();
        return true;
    }
    return false;
}

// Works in a fixed order: keys, release-all, buttons, motion. Each stage checks the room again,
// and an unfinished stage ends the call, so a motion cannot overtake a release that is still
// waiting.
Status Outbox::serialize_waiting() {
    while (!deferred_keys_.empty() && input_room()) {
        const auto key = deferred_keys_.front();
        deferred_keys_.erase(deferred_keys_.begin());
        VC_TRY(input_.serialize(vi::KeyInput{key, false, false, std::nullopt}, queue_, view_only_));
    }
    if (!deferred_keys_.empty()) return {};
    if (deferred_release_all_ && input_room()) {
        deferred_release_all_ = false;
        VC_TRY(input_.serialize(vi::ReleaseAll{}, queue_, view_only_));
    }
    if (deferred_release_all_) return {};
    if (deferred_button_ && input_room()) {
        const auto b = *deferred_button_;
        deferred_button_.reset();
        vi::Button event;
        event.x = b.x;
        event.y = b.y;
        // A release also reports the buttons that are still down, and the press of one of them may
        // have been refused. With 0x05 deferred and 0x04 known as pressed, 0x04 is sent, so no new
        // press slips in.
        event.buttons = static_cast<std::uint8_t>(b.buttons & input_.button_mask());
        VC_TRY(input_.serialize(event, queue_, view_only_));
    }
    if (deferred_button_) return {};
    if (motion_ && input_room()) {
        const auto m = *motion_;
        motion_.reset();
        VC_TRY(input_.serialize(m, queue_, view_only_));
    }
    return {};
}

vi::InputResult Outbox::event(const vi::InputEvent& event) {
    vi::InputResult answer{};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return runtime::Err{vi::InputError::Closed};
        // After a serialisation failure, input is refused until take has passed the error on.
        if (input_failure_) {
            answer = runtime::Err{vi::InputError::Backpressure};
        } else if (!input_room()) {
            // Never lose a release: the host would repeat the key or keep
            // the button down. Presses are refused instead.
            if (!defer_release(event)) answer = runtime::Err{vi::InputError::Backpressure};
        } else {
            // Older releases and the last motion go out first, so this event does not overtake
            // them. They may use up the room, which is why it is tested again below.
            auto done = serialize_waiting();
            if (done && !input_room() && defer_release(event)) {
                // kept for later, like any release without room
            } else if (done && !input_room()) {
                answer = runtime::Err{vi::InputError::Backpressure};
            } else if (done) {
                done = input_.serialize(event, queue_, view_only_);
            }
            if (!done) {
                // The caller can only be given an InputError, so the full error is kept for the
                // writer, which is woken below and gets it from take.
                input_failure_ = std::move(done.error());
                answer = runtime::Err{vi::InputError::Backpressure};
            }
        }
    }
    wake_.notify_one();
    return answer;
}

runtime::Result<Taken, SessionError> Outbox::take(FixedIoBuffer& scratch, WriterSealers& sealers) {
    std::lock_guard lock(mutex_);
    if (input_failure_) {
        auto error = std::move(*input_failure_);
        input_failure_.reset();
        return runtime::Err{std::move(error)};
    }
    if (!closed_) {
        if (auto r = serialize_waiting(); !r) return runtime::Err{std::move(r.error())};
    }
    std::uint64_t limit = UINT64_MAX;
    if (switch_) {
        if (handed_ == switch_->position) {
            sealers.current.reset();
            sealers.current.emplace(std::move(switch_->sealer));
            switch_.reset();
        } else {
            // Stops the batch at the switch so that one batch never mixes bytes for two sealers.
            // With 1000 handed out, the switch at 1240 and 5000 queued, 240 bytes are moved
            // although 16'384 would be allowed.
            limit = switch_->position - handed_;
        }
    }
    const std::size_t room = std::min(kBatch, scratch.capacity() - scratch.len());
    std::size_t n = 0;
    // The queue goes before the held message, because whatever is in it was accepted earlier.
    if (!queue_.empty()) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>({queue_.len(), room, limit}));
        if (auto r = scratch.append(queue_.readable().first(n)); !r)
            return runtime::Err{SessionError::from(r.error())};
        (void)queue_.consume(n);
    } else if (!held_) {
        return closed_ ? Taken::ClosedAndDrained : Taken::NothingToSend;
    } else {
        const std::size_t left = held_->bytes.size() - held_->position;
        n = static_cast<std::size_t>(std::min<std::uint64_t>({left, room, limit}));
        if (auto r = scratch.append(std::span(held_->bytes).subspan(held_->position, n)); !r)
            return runtime::Err{SessionError::from(r.error())};
        held_->position += n;
        // Dropping the finished message is what lets append and input use the queue again.
        if (held_->position == held_->bytes.size()) held_.reset();
    }
    handed_ += n;
    // Room was freed: a message the session task could not queue may fit now.
    if (n != 0) space_.notify_one();
    // The batch in scratch ends exactly at the switch and still belongs to the current sealer, so
    // the new one goes into `next`. In the branch near the top nothing was left in front of the
    // switch, so `current` could be replaced directly.
    if (switch_ && handed_ == switch_->position) {
        sealers.next.reset();
        sealers.next.emplace(std::move(switch_->sealer));
        switch_.reset();
    }
    return Taken::Moved;
}

void Outbox::begin_finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    motion_.reset();
    // A stored failure would make take return an error before it drains the final releases. The
    // deferred releases go too, as release_all takes their place.
    input_failure_.reset();
    deferred_keys_.clear();
    deferred_button_.reset();
    deferred_release_all_ = false;
    if (held_ && held_->position > 0) {
        // Part of a message is out already: anything more would be read as
        // its remainder. Send nothing further.
        held_.reset();
        switch_.reset();
        (void)queue_.consume(queue_.len());
        return;
    }
    // None of this message has been sent, so it can be left out whole without breaking the stream.
    // With 1000 handed out and 200 queued, a switch at 1240 lay inside it and is cancelled, while
    // one at 1150 stays and the releases after it use the new sealer.
    held_.reset();
    // A switch inside the dropped message never reaches the host.
    if (switch_ && switch_->position > handed_ + queue_.len()) switch_.reset();
    input_.clear_drop();
    (void)input_.release_all(queue_);
}

// Counts the queue alone; the bytes of a held message are not included.
std::size_t Outbox::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.len();
}
bool Outbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}
bool Outbox::holding() const {
    std::lock_guard lock(mutex_);
    return held_.has_value();
}
// The running total of bytes moved by take, on the same scale as the position of a pending switch.
std::uint64_t Outbox::handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
}

}  // namespace vnc_engine::session::outbox
