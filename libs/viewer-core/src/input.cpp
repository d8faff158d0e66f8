/*
 * Carries input events from the sender to whichever sink the gate has installed. Both ends hold
 * the same `Connection`: a send keeps its lock shared for the whole sink call, while `open` and
 * `close` take it exclusively to change the pointer. Once either returns, no send is still running
 * in the previous sink.
 */
#include "viewer_core/input.hpp"

#include <mutex>

namespace viewer_core::input {

std::string_view name(InputError error) {
    switch (error) {
        case InputError::NotConnected:
            return "NotConnected";
        case InputError::Backpressure:
            return "Backpressure";
        case InputError::Closed:
            return "Closed";
    }
    return "Unknown";
}

void InputGate::open(std::shared_ptr<InputSink> sink) const {
    {
        std::unique_lock lock(connection_->lock_);
        connection_->sink_.swap(sink);
    }
    // `sink` now holds the previous one, released here outside the lock.
}

void InputGate::close() const {
    // Declared before the locked block so that it outlives the lock; a last reference is then
    // destroyed after unlocking.
    std::shared_ptr<InputSink> old;
    {
        std::unique_lock lock(connection_->lock_);
        old = std::move(connection_->sink_);
    }
}

InputResult InputSender::send(const InputEvent& event) const {
    // Handed over before locking, because `send_motion` takes the same lock and a thread must not
    // lock a shared_mutex twice.
    if (const auto* motion = std::get_if<Motion>(&event)) return send_motion(*motion);
    std::shared_lock lock(connection_->lock_);
    if (!connection_->sink_) return runtime::Err{InputError::NotConnected};
    return connection_->sink_->event(event);
}

InputResult InputSender::send_motion(const Motion& motion) const {
    std::shared_lock lock(connection_->lock_);
    if (!connection_->sink_) return runtime::Err{InputError::NotConnected};
    return connection_->sink_->motion(motion);
}

std::pair<InputGate, InputSender> input_gate() {
    auto connection = std::make_shared<Connection>();
    return {InputGate(connection), InputSender(connection)};
}

}  // namespace viewer_core::input
