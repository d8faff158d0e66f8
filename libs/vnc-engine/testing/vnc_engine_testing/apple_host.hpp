#pragma once
// A whole scripted Apple host for ScriptServer: banner, any of the four
// Apple sign-ins, the Apple ServerInit, session selection, the switch to
// records, framebuffer updates and High Performance media, with a report of
// what the client sent. Its pieces are computed independently of the
// engine's code and serve alone too: the RSA key (apple_rsa_key.hpp), the SRP
// and Diffie-Hellman servers (apple_srp_host.hpp, apple_dh_host.hpp), the
// record layer (apple_host_records.hpp), the messages around the sign-in
// (apple_handshake.hpp), framebuffer updates (apple_updates.hpp) and the
// host's end of the stream (apple_host_channel.hpp). Messages are byte
// vectors a script sends over a Peer (script_server.hpp), so the same pieces
// serve a socketpair test and a loopback RFB host.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vnc_engine_testing/apple_dh_host.hpp"
#include "vnc_engine_testing/apple_handshake.hpp"
#include "vnc_engine_testing/apple_host_channel.hpp"
#include "vnc_engine_testing/apple_host_records.hpp"
#include "vnc_engine_testing/apple_media_host.hpp"
#include "vnc_engine_testing/apple_rsa_key.hpp"
#include "vnc_engine_testing/apple_srp_host.hpp"
#include "vnc_engine_testing/apple_updates.hpp"
#include "vnc_engine_testing/hp_stream.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// How the host spoils the first record it sends.
enum class Tamper : std::uint8_t {
    None,
    // One bit of the encrypted body flipped.
    FlipBit,
    // A header announcing 40 bytes (not a whole number of blocks).
    BadLength,
};

struct HostOptions {
    // 30 (DH), 31/32 (ask to observe / control) or 33 (SRP): what the host
    // expects the client to choose; 1 (none) signs in without a key, so
    // its encryption info wraps the record keys under zeros.
    std::uint8_t security = 33;
    std::vector<std::uint8_t> offered = {30, 33};
    SrpHostParams srp;
    // The account a type-30 sign-in must carry.
    std::string dh_account = "alice@example.test";
    std::string dh_password = "correct horse";
    // Sent after a completed exchange: 0 accepts. A DH sign-in with other
    // credentials gets 1 whatever this says.
    std::uint32_t security_result = 0;
    // An SRP host that cannot prove it knows the password: its evidence is
    // off by one bit.
    bool forge_evidence = false;

    std::uint16_t width = 16, height = 8;
    std::uint32_t flags = 3;
    std::array<std::uint8_t, 16> capabilities{};
    std::string name = "Studio";
    // Sent after ServerInit (and flag 4 set) when present.
    std::optional<SessionInfo> session_info;
    // One acknowledgement status per choice the client sends; the last
    // one repeats. Refusals carry `refused_info` when set.
    std::vector<std::uint8_t> ack_statuses = {0};
    std::optional<SessionInfo> refused_info;

    // The running phase: with `encrypt`, an update holding only the
    // encryption info goes first, and everything after it is sealed.
    bool encrypt = true;
    std::uint32_t encryption_value = 0x00010203;
    // The record key and the first chaining value the info carries.
    std::array<std::uint8_t, 16> k1 = {0x4b, 0x31, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::array<std::uint8_t, 16> k2 = {0x4b, 0x32, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12};
    // Server messages sent after the first update request. With `encrypt`
    // they are sealed and go out in the same write as the encryption info,
    // so the client finds records behind the info in one read.
    std::vector<Bytes> updates;
    Tamper tamper = Tamper::None;
    // Sent (in order) once the client's `nth` message of type `after`
    // arrived (counted from 1, over the whole running phase).
    struct Reply {
        std::uint8_t after = 0;
        std::size_t nth = 1;
        Bytes bytes;
    };
    std::vector<Reply> replies;
    // The host reads client messages until this many input events arrived,
    // then waits for the client to leave.
    std::size_t input_events = 0;
    // High Performance: the client's opening ends with its encryption
    // request (it asks for no update before media runs); the host announces
    // a stream after the preface and answers each offer.
    std::optional<MediaHostOptions> media;
};

struct HostReport {
    bool signed_in = false;
    std::optional<std::string> srp_account;
    std::optional<DhHost::Answer> dh_answer;
    std::optional<std::array<std::uint8_t, 16>> wrapping_key;
    std::optional<std::uint8_t> client_init;
    std::vector<std::uint8_t> choices;
    std::string select_name;
    // Messages in the order they came, each marked sealed or not.
    std::vector<std::pair<ClientMessage, bool>> messages;
    bool client_switched = false;
    // Key and pointer input: encrypted events (type 16) and plain
    // KeyEvents (type 4); plain PointerEvents are not counted.
    std::vector<std::pair<ClientMessage, bool>> inputs;

    // High Performance: the offers as read, and the answers sent.
    std::vector<ReadOffer> offers;
    std::size_t answers = 0;

    // The messages of one type, in order.
    std::vector<ClientMessage> of_type(std::uint8_t type) const;
};

class AppleHost {
  public:
    explicit AppleHost(HostOptions options);
    ~AppleHost();
    const HostOptions& options() const { return options_; }
    // Plays one connection; for ScriptServer.
    void serve(Peer& peer);
    ScriptServer::Script script() {
        return [this](Peer& peer) { serve(peer); };
    }
    HostReport report() const;
    // Polls the report until `pred` holds or `limit` passes (generous, for
    // loaded machines).
    bool wait_for(const std::function<bool(const HostReport&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    SrpHost& srp() { return *srp_; }

    // High Performance with `MediaHostOptions::stream`: the media of the
    // connection being served (null before one came).
    std::shared_ptr<hp::MediaStreamer> streamer() const;
    // Announces a restart of the stream (00 01) on the live connection;
    // false without one.
    bool announce_restart();
    // Sends one update holding a media-init rectangle for each payload
    // (answers, announcements, whatever a hostile host makes up) on the
    // live connection, sealed once records run; false without one.
    bool send_media_info(const std::vector<Bytes>& payloads);
    // Sends server messages on the live connection (sealed once records
    // run); false without one or once the client is gone.
    bool send_live(const Bytes& bytes);
    // Stops the stream and closes the live connection; later reads of the
    // host end.
    void end_connection();

  private:
    bool sign_in(Peer& peer);
    void run(HostChannel& channel);
    void serve_media(HostChannel& channel, const ClientMessage& message);
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mutex_);
        f(report_);
    }

    HostOptions options_;
    std::unique_ptr<SrpHost> srp_;
    mutable std::mutex mutex_;
    HostReport report_;
    // The live connection (under mutex_).
    HostChannel* live_ = nullptr;
    int live_fd_ = -1;
    std::shared_ptr<hp::MediaStreamer> streamer_;
    bool stream_answered_ = false;
    std::atomic<bool> ending_{false};
};

}  // namespace vnc_test::apple
