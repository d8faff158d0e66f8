#pragma once
// The part of a session actor that the handshake steps share with it: the
// current snapshot and its watch, the sent-bytes counter read at every
// publish, and the session's log span.

#include <atomic>
#include <cstdint>
#include <memory>

#include "logging/log.hpp"
#include "runtime/watch.hpp"
#include "vnc_engine/session.hpp"

namespace vnc_engine::session {

inline constexpr const char* kSessionTarget = "vnc_engine::session";
inline constexpr const char* kActorTarget = "vnc_engine::session::actor";
inline constexpr const char* kNegotiateTarget = "vnc_engine::session::negotiate";

struct SessionContext {
    // Starts from the snapshot the watch holds.
    SessionContext(runtime::WatchSender<VncSnapshot> tx, logging::Span s)
        : snapshot(*tx.borrow()),
          sender(std::move(tx)),
          sent_bytes(std::make_shared<std::atomic<std::uint64_t>>(0)),
          span(std::move(s)) {}

    VncSnapshot snapshot;
    runtime::WatchSender<VncSnapshot> sender;
    // Every socket writer of the session adds what it wrote.
    std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes;
    logging::Span span;

    // Publishes a copy of the current snapshot; the application always sees
    // the newest one.
    void publish_snapshot() {
        snapshot.bytes_sent = sent_bytes->load(std::memory_order_relaxed);
        sender.send(snapshot);
    }

    // Sets the state and publishes, also when the state did not change.
    void set_state(session_core::session::SessionState state) {
        if (state != snapshot.state) {
            logging::debug(
                span, kActorTarget, "state",
                logging::field("from", session_core::session::debug_name(snapshot.state)),
                logging::field("to", session_core::session::debug_name(state)));
        }
        snapshot.state = state;
        publish_snapshot();
    }
};

}  // namespace vnc_engine::session
