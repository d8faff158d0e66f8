/*
 * Plays one client connection from banner to disconnect, following HostOptions and recording in
 * HostReport what arrives. serve publishes the live socket, signs the client in, then hands a
 * HostChannel to run, which sends ServerInit, any session selection, the encryption info and the
 * updates before it answers client messages. Tests may read the report, send or end the connection
 * from other threads, so the report, live pointers and streamer are shared under mutex_. That
 * mutex is not recursive: code holding it must not call another method that locks it.
 */
#include "vnc_engine_testing/apple_host.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

#include "vnc_engine_testing/apple_bytes.hpp"

namespace vnc_test::apple {

std::vector<ClientMessage> HostReport::of_type(std::uint8_t type) const {
    std::vector<ClientMessage> out;
    for (const auto& [m, sealed] : messages)
        if (m.type == type) out.push_back(m);
    return out;
}

// srp_ reads options_.srp, not the parameter, which has been moved from by then; this relies on
// options_ being declared before srp_.
AppleHost::AppleHost(HostOptions options)
    : options_(std::move(options)), srp_(std::make_unique<SrpHost>(options_.srp)) {}

AppleHost::~AppleHost() = default;

HostReport AppleHost::report() const {
    std::lock_guard lock(mutex_);
    return report_;
}

// The predicate is tried at least once, even with a zero limit. It runs with mutex_ held, so it
// must use the report it is given and not call report() or another locking method.
bool AppleHost::wait_for(const std::function<bool(const HostReport&)>& pred,
                         std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (pred(report_)) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns true only after a result of 0 was sent. False covers both scripted refusals and protocol
// errors; only the errors are recorded on the peer.
bool AppleHost::sign_in(Peer& peer) {
    const auto& o = options_;
    peer.send(banner_3889());
    if (!peer.expect(banner_3889(), "client banner")) return false;
    // One count byte and the offered types; the choice expected next is options_.security, whether
    // or not it is in this list.
    peer.send(concat({{static_cast<std::uint8_t>(o.offered.size())}, o.offered}));
    std::uint32_t result = o.security_result;
    if (o.security == 33) {
        if (!peer.expect(srp_hello(), "SRP choice and hello")) return false;
        SrpHost& host = *srp_;
        peer.send(host.public_key_message());
        auto account = host.read_identity(peer);
        if (!account) return false;
        // Recorded before the comparison, so a test can also see an account that was refused.
        update([&](HostReport& r) { r.srp_account = *account; });
        if (*account != host.params().account) {
            peer.send(SrpHost::rejection_message());
            return false;
        }
        peer.send(host.exchange_message());
        auto proof = host.read_proof(peer);
        if (!proof) {
            peer.fail("proof framing");
            return false;
        }
        // Wrong options or an IV that is not 16 bytes is a client error and fails the test. A
        // proof that is well formed but not accepted just gets the rejection message.
        if (proof->options != bytes(host.params().options) || proof->iv.size() != 16) {
            peer.fail("proof options or IV");
            return false;
        }
        if (!host.accept(*proof)) {
            peer.send(SrpHost::rejection_message());
            return false;
        }
        Bytes m2 = host.m2();
        if (o.forge_evidence) m2[0] ^= 0x01;
        peer.send(SrpHost::step_message(SrpHost::evidence_payload(m2)));
        if (o.forge_evidence) {
            // The client must give up on its own; the result never comes.
            peer.drain();
            return false;
        }
        update([&](HostReport& r) { r.wrapping_key = host.wrapping_key(); });
    } else if (o.security == 1) {
        if (!peer.expect({1}, "security choice")) return false;
    } else {
        if (!peer.expect({o.security}, "security choice")) return false;
        DhHost dh;
        peer.send(dh.parameters_message());
        auto answer = dh.read_response(peer);
        if (!answer) return false;
        // Stored before the credentials are judged, so the report shows them after a refusal too.
        update([&](HostReport& r) {
            r.dh_answer = *answer;
            r.wrapping_key = dh.wrapping_key();
        });
        // Type 30 must carry the configured account and password; the ask-permission types must
        // carry kAskUser and an empty password. A mismatch replaces the scripted result with 1.
        const bool known = o.security == 30
                               ? answer->user == o.dh_account && answer->password == o.dh_password
                               : answer->user == kAskUser && answer->password.empty();
        if (!known) {
            if (o.security != 30) peer.fail("ask-permission sign-in carried other credentials");
            result = 1;
        }
    }
    peer.send(u32(result));
    if (result != 0) return false;
    update([](HostReport& r) { r.signed_in = true; });
    return true;
}

// Order matters: the streamer exists before sign-in, live_fd_ is set before the first read, and
// live_ is set only while run uses the channel.
void AppleHost::serve(Peer& peer) {
    const bool stream = options_.media && options_.media->stream;
    if (stream) {
        // The client says nothing over RFB while media flows.
        peer.keep_waiting = [this] { return !ending_.load(); };
        // The local address of the accepted connection is handed to the streamer.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        {
            // The ports of an earlier connection are given back first.
            std::lock_guard lock(mutex_);
            streamer_.reset();
        }
        // Built without the lock, then published under it together with a cleared answer flag, so
        // the first offer on this connection is not taken for a restart.
        auto streamer = std::make_shared<hp::MediaStreamer>(local);
        if (!streamer->bound()) peer.fail("the media ports cannot be bound");
        streamer->leave_out_parameter_sets(options_.media->undecodable);
        std::lock_guard lock(mutex_);
        streamer_ = std::move(streamer);
        stream_answered_ = false;
    }
    {
        // Ending the connection shuts the socket: the host's read does not
        // wait for a quiet client's time-out.
        std::lock_guard lock(mutex_);
        live_fd_ = peer.fd();
    }
    if (sign_in(peer)) {
        HostChannel channel(peer);
        {
            std::lock_guard lock(mutex_);
            live_ = &channel;
        }
        run(channel);
        // This lock ends with the block, before the channel is destroyed and before the next lock
        // below. Clearing live_ under it means no other thread can still be sending through the
        // channel when it goes.
        std::lock_guard lock(mutex_);
        live_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    // Cleared so that a late end_connection does not shut down a descriptor number that may since
    // have been reused.
    live_fd_ = -1;
    if (streamer_) streamer_->stop();
}

// The shared pointer keeps this streamer alive for the caller even after the next connection
// replaces it.
std::shared_ptr<hp::MediaStreamer> AppleHost::streamer() const {
    std::lock_guard lock(mutex_);
    return streamer_;
}

bool AppleHost::announce_restart() {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    live_->send(framebuffer_update({media_info_rect(media_announcement())}));
    return true;
}

bool AppleHost::send_media_info(const std::vector<Bytes>& payloads) {
    std::vector<Bytes> rects;
    rects.reserve(payloads.size());
    for (const auto& p : payloads) rects.push_back(media_info_rect(p));
    return send_live(framebuffer_update(rects));
}

// mutex_ is held through the send, so serve cannot destroy the channel meanwhile. Locks are taken
// in the order mutex_, then the channel's send mutex.
bool AppleHost::send_live(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    return live_->send(bytes);
}

// ending_ is set first so that a read waiting for a quiet client stops waiting; the shutdown then
// wakes one blocked on the socket.
void AppleHost::end_connection() {
    ending_ = true;
    std::lock_guard lock(mutex_);
    if (streamer_) streamer_->stop();
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
}

void AppleHost::run(HostChannel& channel) {
    const auto& o = options_;
    Peer& peer = channel.peer();
    const Bytes init = peer.read(1);
    if (init.size() != 1) return peer.fail("no ClientInit");
    update([&](HostReport& r) { r.client_init = init[0]; });

    // Bit 4 announces the session record: the default flags 3 become 7.
    const std::uint32_t flags = o.flags | (o.session_info ? 4u : 0u);
    peer.send(apple_server_init(o.width, o.height, flags, o.capabilities, o.name));
    if (o.session_info) {
        peer.send(session_info_record(*o.session_info));
        // Statuses {1, 0} refuse the first choice and accept the second; {1} refuses until the
        // client leaves.
        for (std::size_t i = 0;; ++i) {
            const Bytes select = peer.read(74);
            if (select.size() != 74) return;  // the client gave up or left
            // 0x48 is 72, the rest of the 74-byte message: 6 more head bytes, the choice, a zero
            // and the 64-byte name.
            const Bytes head = {0x00, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
            if (!std::equal(head.begin(), head.end(), select.begin()) || select[9] != 0)
                return peer.fail("session select framing");
            update([&](HostReport& r) {
                r.choices.push_back(select[8]);
                r.select_name = c_string(select.data() + 10, 64);
            });
            const std::uint8_t status = o.ack_statuses[std::min(i, o.ack_statuses.size() - 1)];
            peer.send(session_select_ack(status, status != 0 ? o.refused_info : std::nullopt));
            if (status == 0) break;
        }
    }

    // The client's opening, up to its first update request.
    for (;;) {
        auto m = channel.read_message();
        if (!m) return peer.fail("the client's opening ended early");
        // Marked plain without asking the channel: it rejects a switch message until records
        // exist, which is after this loop.
        update([&](HostReport& r) { r.messages.emplace_back(*m, false); });
        if (m->type == 3) break;
        // Twelve bytes mean the encryption request; the switch message of the same type has eight.
        if (o.media && m->type == 18 && m->bytes.size() == 12) break;
    }

    Bytes out;
    if (o.encrypt) {
        // Stays all zero when the sign-in made no key, as with security type 1.
        std::array<std::uint8_t, 16> w{};
        {
            std::lock_guard lock(mutex_);
            if (report_.wrapping_key) w = *report_.wrapping_key;
        }
        // The info itself must stay in the clear, since it carries the keys the client needs to
        // open the records. Sealing starts right after it is built.
        out = framebuffer_update(
            {encryption_info_rect(o.encryption_value, wrap_material(w, o.k1, o.k2))});
        channel.seal_from_now(o.k1, o.k2);
    }
    // Where the first sealed record starts in out: its two length bytes, then the encrypted body
    // that the tampering below aims at.
    const std::size_t first_record = out.size();
    for (const auto& u : o.updates) {
        const Bytes b = channel.wire(u);
        out.insert(out.end(), b.begin(), b.end());
    }
    if (o.encrypt && out.size() > first_record + 2) {
        if (o.tamper == Tamper::FlipBit) out[first_record + 2 + 5] ^= 0x10;
        if (o.tamper == Tamper::BadLength) {
            out[first_record] = 0x00;
            out[first_record + 1] = 0x28;
        }
    }
    // Sent through the peer, not the channel: the updates went through wire already and would be
    // sealed twice.
    peer.send(out);

    std::size_t inputs = 0;
    std::map<std::uint8_t, std::size_t> counts;
    for (;;) {
        // Taken before the read, because reading the switch message turns the flag on. The switch
        // itself is thus marked plain and the next message sealed.
        const bool sealed = channel.client_switched();
        auto m = channel.read_message();
        if (!m) return;
        update([&](HostReport& r) {
            r.messages.emplace_back(*m, sealed);
            r.client_switched = channel.client_switched();
            if (m->type == 16 || m->type == 4) r.inputs.emplace_back(*m, sealed);
        });
        // Counting starts after the opening, so messages read there do not advance a reply's nth.
        const std::size_t seen = ++counts[m->type];
        if (o.media) serve_media(channel, *m);
        for (const auto& reply : o.replies)
            if (reply.after == m->type && reply.nth == seen) channel.send(reply.bytes);
        if (m->type == 16 || m->type == 4) {
            // With input_events at 0 the count does not match, and the loop runs until the client
            // leaves or sends something unreadable.
            if (++inputs == o.input_events) break;
        }
    }
    peer.drain();
}

// Reacts to two messages: SetEncodings may trigger the announcement, and each offer is recorded
// and then answered as the options say, the first matching case winning.
void AppleHost::serve_media(HostChannel& channel, const ClientMessage& m) {
    const MediaHostOptions& media = *options_.media;
    auto send = [&](const Bytes& payload) {
        channel.send(framebuffer_update({media_info_rect(payload)}));
    };
    if (m.type == 2 && media.announce) {
        // The preface's SetEncodings names the media pseudo-encoding.
        for (std::size_t i = 4; i + 4 <= m.bytes.size(); i += 4) {
            if (get_be(m.bytes.data() + i, 4) == 1010) {
                send(media_announcement());
                break;
            }
        }
    } else if (m.type == 28) {
        auto offer = read_offer(m.bytes);
        if (!offer) return channel.peer().fail("offer framing");
        std::size_t answered = 0;
        update([&](HostReport& r) {
            r.offers.push_back(*offer);
            // Keeps the number of earlier offers. With warm_ups 2, offers 0 and 1 get an empty
            // answer and the third gets the real canvas.
            answered = r.answers++;
        });
        if (media.refusal) return send(*media.refusal);
        if (!media.answer_offers) return;
        if (answered < media.warm_ups) return send(media_answer(0, 0, 0));
        if (media.garbled_answer) return send(garbled_media_answer());
        std::shared_ptr<hp::MediaStreamer> streamer;
        {
            std::lock_guard lock(mutex_);
            // After one full answer on a stream, a further offer counts as a restart and is
            // ignored unless answer_restarts is set.
            if (stream_answered_ && !media.answer_restarts) return;
            stream_answered_ = true;
            streamer = streamer_;
        }
        // The answer goes out before the streamer starts, and both happen outside the lock, using
        // the pointer copied under it.
        send(media_answer(media.canvas_width, media.canvas_height, media.tiles));
        if (streamer)
            streamer->start(offer->keys, media.canvas_width, media.canvas_height, media.tiles);
    }
}

}  // namespace vnc_test::apple
