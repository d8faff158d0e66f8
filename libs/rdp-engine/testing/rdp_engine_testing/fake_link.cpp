/*
 * Plays the part of an RDP connection for tests, without speaking the protocol. Each FakeLink puts
 * its LinkState into the shared LinkScript when it starts; through that state a test pushes events
 * and reads what the session sent. After attach, a writer thread drains the outbox into a
 * RecordingSink, which stores the records in the state. The state's mutex guards what the test and
 * the writer share, while a separate mutex in the link guards the writer's wake flag.
 */
#include "rdp_engine_testing/fake_link.hpp"

#include <unistd.h>

#include <utility>

#include "egfx/pipeline.hpp"

namespace rdp_test {

namespace event = link::event;

void LinkState::connect(std::uint16_t width, std::uint16_t height, std::uint16_t flags,
                        std::uint32_t protocol) {
    push(event::Connected{width, height, protocol, flags});
}

void LinkState::fail(std::uint32_t code) {
    link::LinkFailure f;
    f.connect_error = code;
    fail(std::move(f));
}

// Stopped comes last, as on the other ending paths here.
void LinkState::fail(link::LinkFailure failure) {
    push(event::Failed{std::move(failure)});
    push(event::Stopped{});
}

void LinkState::reset_graphics(std::uint32_t width, std::uint32_t height) {
    {
        std::lock_guard lock(mutex_);
        output_size_ = std::pair{width, height};
    }
    // Called after the lock is released, so a hook that goes straight to take_graphics_tallies can
    // lock the same mutex. Two resets before a take leave only the later size.
    if (hooks.graphics_wake) hooks.graphics_wake();
}

std::vector<outbound::Record> LinkState::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool LinkState::wait_sent(const std::function<bool(const std::vector<outbound::Record>&)>& wanted,
                          std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must judge the list it is given and not call
    // sent(). False means the limit passed without a match.
    return cv_.wait_for(lock, limit, [&] { return wanted(sent_); });
}

bool LinkState::attached() {
    std::lock_guard lock(mutex_);
    return attached_;
}

void LinkState::stall(bool on) {
    std::lock_guard lock(mutex_);
    stalled_ = on;
    // Wakes a send that is being held back, so that turning the stall off lets it go on.
    cv_.notify_all();
}

std::shared_ptr<LinkState> LinkScript::attempt(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < states.size() ? states[index] : nullptr;
}

std::size_t LinkScript::attempts() {
    std::lock_guard lock(mutex);
    return states.size();
}

std::shared_ptr<LinkState> LinkScript::wait_attempt(std::size_t index,
                                                    std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return states.size() > index; });
    // The index is checked again under the same lock, since the wait may have timed out; the
    // result is then null.
    return index < states.size() ? states[index] : nullptr;
}

class RecordingSink final : public outbound::RecordSink {
  public:
    explicit RecordingSink(LinkState& state) : state_(state) {}
    outbound::Status send(const outbound::Record& record) override {
        std::unique_lock lock(state_.mutex_);
        // A stop also ends the wait; otherwise a stalled writer would never return and the join in
        // FakeLink's destructor would hang.
        state_.cv_.wait(lock, [&] { return !state_.stalled_ || state_.stopped_; });
        if (state_.stopped_) return runtime::Err{session_core::error::SessionError::cancelled()};
        if (const auto* bulk = std::get_if<outbound::record::Bulk>(&record)) {
            // The bytes go to their own list, and an empty Bulk marks their place in sent_, which
            // keeps the order among the other records.
            state_.bulk_.emplace_back(bulk->bytes.begin(), bulk->bytes.end());
            state_.sent_.push_back(outbound::record::Bulk{});
        } else {
            state_.sent_.push_back(record);
        }
        state_.cv_.notify_all();
        return {};
    }

  private:
    LinkState& state_;
};

class FakeLink final : public link::RdpLink {
  public:
    FakeLink(std::shared_ptr<LinkState> state, std::shared_ptr<LinkScript> script)
        : state_(std::move(state)), script_(std::move(script)) {}

    // The order matters: cancel makes the writer leave its loop, the join keeps the members it
    // uses alive until then, and the descriptor taken over in start is closed last.
    ~FakeLink() override {
        cancel();
        if (writer_.joinable()) writer_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    void start(int fd, link::ConnectorSettings settings, link::LinkHooks hooks) override {
        fd_ = fd;
        settings.password.clear();
        state_->settings = std::move(settings);
        state_->hooks = std::move(hooks);
        {
            std::lock_guard lock(script_->mutex);
            // Listed only after settings and hooks are filled in, so a test woken by wait_attempt
            // finds them ready. on_start runs outside the lock and may itself call the script's
            // locking methods.
            script_->states.push_back(state_);
        }
        script_->cv.notify_all();
        if (script_->on_start) script_->on_start(*state_);
    }

    void answer_trust(bool accept) override {
        state_->trust_answers++;
        state_->last_trust = accept;
        if (script_->on_trust) script_->on_trust(*state_, accept);
    }

    void attach(std::shared_ptr<outbound::Outbox> outbox) override {
        outbox->set_wake([this] {
            std::lock_guard lock(wake_mutex_);
            // The flag keeps a wake that arrives while the writer is busy pumping, when a bare
            // notification would be lost.
            woken_ = true;
            wake_cv_.notify_all();
        });
        {
            std::lock_guard lock(state_->mutex_);
            state_->attached_ = true;
        }
        writer_ = std::thread([this, outbox] { write(outbox); });
    }

    void cancel() override {
        {
            std::lock_guard lock(state_->mutex_);
            // A second call does nothing, so the destructor can follow an explicit cancel without
            // pushing the closing events again.
            if (state_->stopped_) return;
            state_->stopped_ = true;
            // The writer can be blocked in two places: this frees a stalled send, and the
            // notification below frees the wait for a wake.
            state_->cv_.notify_all();
        }
        {
            std::lock_guard lock(wake_mutex_);
            woken_ = true;
            wake_cv_.notify_all();
        }
        // With a writer thread, write() pushes the closing events; before attach there is no
        // thread to do it.
        if (!writer_.joinable()) {
            state_->push(event::Disconnected{0, true, {}});
            state_->push(event::Stopped{});
        }
    }

    link::Traffic traffic() override { return {}; }
    rdp_engine::egfx::Tallies take_graphics_tallies() override {
        rdp_engine::egfx::Tallies t;
        std::lock_guard lock(state_->mutex_);
        // Takes the size out, so each reset is reported by one call and later calls carry none.
        t.output_size = std::exchange(state_->output_size_, std::nullopt);
        return t;
    }

  private:
    bool stopped() {
        std::lock_guard lock(state_->mutex_);
        return state_->stopped_;
    }

    // The link's thread in the active phase: drains the outbox as woken.
    void write(std::shared_ptr<outbound::Outbox> outbox) {
        RecordingSink sink(*state_);
        outbound::OutboundWriter writer(outbox, sink);
        for (;;) {
            {
                std::unique_lock lock(wake_mutex_);
                // Pumps at least about every 250 ms even without a wake. The flag is cleared
                // before the pump, so a wake during it causes another round.
                wake_cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return woken_; });
                woken_ = false;
            }
            if (stopped()) break;
            auto pumped = writer.pump();
            // A cancel during the pump makes the sink return an error; checking first reports that
            // as a disconnect and not as WriterFailed.
            if (stopped()) break;
            if (!pumped) {
                writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1));
                state_->push(event::WriterFailed{std::move(pumped).error()});
                state_->push(event::Stopped{});
                return;
            }
            if (*pumped == outbound::OutboundWriter::Pumped::Closed) {
                writer.finish(std::chrono::steady_clock::now() + std::chrono::seconds(1));
                state_->push(event::Disconnected{0, true, {}});
                state_->push(event::Stopped{});
                return;
            }
        }
        // Reached only through the two stop checks; the other endings push their own events and
        // return.
        state_->push(event::Disconnected{0, true, {}});
        state_->push(event::Stopped{});
    }

    std::shared_ptr<LinkState> state_;
    std::shared_ptr<LinkScript> script_;
    int fd_ = -1;
    std::thread writer_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
};

std::unique_ptr<link::RdpLink> FakeLinks::create(std::shared_ptr<link::LinkEvents> events) {
    // Every link gets a new state around the given events but shares the script, where the state
    // appears only once start runs.
    return std::make_unique<FakeLink>(std::make_shared<LinkState>(std::move(events)), script_);
}

}  // namespace rdp_test
