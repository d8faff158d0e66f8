#pragma once
// The part of the session actor its steps share: the current snapshot and
// its watch, the traffic counters copied in at every publish, and the
// session's log span.

#include <cstdint>

#include "logging/log.hpp"
#include "rdp_engine/session.hpp"
#include "runtime/watch.hpp"

namespace rdp_engine::session {

inline constexpr const char* kSessionTarget = "rdp_engine::session";

struct SessionContext {
    SessionContext(runtime::WatchSender<RdpSnapshot> tx, logging::Span s)
        : snapshot(*tx.borrow()), sender(std::move(tx)), span(std::move(s)) {}

    RdpSnapshot snapshot;
    runtime::WatchSender<RdpSnapshot> sender;
    logging::Span span;
    // Sent bytes of the earlier connections of this session and of the
    // current one.
    std::uint64_t sent_before = 0;
    std::uint64_t sent_now = 0;

    void publish() {
        snapshot.bytes_sent = sent_before + sent_now;
        sender.send(snapshot);
    }

    void set_state(session_core::session::SessionState state) {
        if (state != snapshot.state) {
            logging::debug(span, kSessionTarget, "state",
                           logging::field("state", session_core::session::debug_name(state)));
        }
        snapshot.state = state;
        publish();
    }
};

}  // namespace rdp_engine::session
