#pragma once
// The host side of the Apple sign-ins and of the encrypted record layer, for
// scripted test servers. Everything here is computed independently of the
// engine's code: the SRP server with plain OpenSSL BIGNUM arithmetic and
// OpenSSL's own PBKDF2, the identity decrypted with OpenSSL's RSA, and the
// record format sealed and opened with raw EVP AES-128-CBC and SHA-1.
//
// Messages are built as byte vectors; a script sends them over a Peer
// (script_server.hpp), so the same pieces serve a socketpair test and
// a loopback RFB host. `AppleHost` at the end strings them together into a
// whole host: banner, any of the four Apple sign-ins, the Apple ServerInit,
// session selection, the switch to records and framebuffer updates.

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

#include "vnc_engine_testing/apple_media_host.hpp"
#include "vnc_engine_testing/hp_stream.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// ---- RFB framing of an Apple host ----

// "RFB 003.889\n".
Bytes banner_3889();
// The security type list of RFB 3.7 and later.
Bytes security_types(std::initializer_list<std::uint8_t> types);

// ---- RSA ----

// A 2048-bit RSA key made once per process.
class HostRsaKey {
  public:
    static const HostRsaKey& shared();
    // SubjectPublicKeyInfo DER.
    const Bytes& public_der() const { return der_; }
    // PKCS#1 v1.5 decryption with OpenSSL; none when it fails.
    std::optional<Bytes> decrypt(const Bytes& ciphertext) const;

  private:
    HostRsaKey();
    struct Impl;
    std::shared_ptr<Impl> impl_;
    Bytes der_;
};

// ---- SRP ----

struct SrpGroup {
    Bytes modulus;  // minimal big-endian
    Bytes generator;
};
// The RFC 5054 Appendix A group of `bytes` bytes (128, 192, 256, 384 or 512)
// with its generator, as OpenSSL carries it.
SrpGroup known_group(std::size_t bytes);
// A random odd modulus of `bytes` bytes (top byte non-zero) with g = 2: no
// group a client accepts, for the checks that come before the group's.
SrpGroup test_group(std::size_t bytes, std::uint64_t seed);

struct SrpHostParams {
    std::string account = "alice@example.test";
    std::string password = "correct horse";
    SrpGroup group;  // empty: the 2048-bit group of RFC 5054
    Bytes salt = {0x5a, 0x17, 0x01, 0xfe, 0x33, 0x80, 0x00, 0x42};
    std::uint64_t iterations = 1000;
    std::string options = "mode=srp6a";
};

// The server of one SRP sign-in.
class SrpHost {
  public:
    explicit SrpHost(SrpHostParams params);
    ~SrpHost();
    SrpHost(const SrpHost&) = delete;
    SrpHost& operator=(const SrpHost&) = delete;

    const SrpHostParams& params() const { return params_; }

    // u32 L | 00 01 | u32 K | DER.
    static Bytes public_key_message(const Bytes& der);
    Bytes public_key_message() const;
    // The step message carrying a payload, and the rejection.
    static Bytes step_message(const Bytes& payload);
    static Bytes rejection_message();
    // Exchange payload fields, in order (for tests that bend one of them).
    static Bytes exchange_payload(const Bytes& n, const Bytes& g, const Bytes& salt, const Bytes& b,
                                  std::uint64_t iterations, const std::string& options);
    static Bytes evidence_payload(const Bytes& m2);

    // Reads the 654-byte identity from the peer; decrypts it and checks the
    // plaintext layout. The account name, or none (failure recorded).
    std::optional<std::string> read_identity(Peer& peer);
    // Draws b and computes B from the verifier of the configured password.
    Bytes exchange_message();
    const Bytes& server_public() const { return b_pub_; }

    struct Proof {
        Bytes a, m1, options, iv;
    };
    // Reads one proof message; none when its framing is wrong.
    std::optional<Proof> read_proof(Peer& peer);
    // Computes the session key from A; true when M1 matches.
    bool accept(const Proof& proof);
    // M2 = H(PAD(A) | M1 | K) of the accepted proof.
    Bytes evidence_message() const;
    Bytes m2() const;
    // SHA-256(K)[0..16].
    std::array<std::uint8_t, 16> wrapping_key() const;

    // The whole server side after the hello: key, identity, exchange, proof,
    // evidence (or the rejection when M1 does not match). True on success.
    bool serve(Peer& peer);

  private:
    struct Impl;
    SrpHostParams params_;
    std::unique_ptr<Impl> impl_;
    Bytes b_pub_;
};

// The 15 bytes a client opens the SRP sign-in with: 33, then the hello.
Bytes srp_hello();

// The opening of an Apple host up to a successful security result: the
// 3.889 banner (echoed by the client), the offered types, the client's
// choice of SRP with its hello, the SRP sign-in, then result 0. True when
// every step went as expected.
bool serve_srp_sign_in(Peer& peer, SrpHost& host,
                       std::initializer_list<std::uint8_t> types = {30, 33});

// ---- the record layer, host side ----

// One direction of the record layer: key K1, chain starting at K2.
class HostRecords {
  public:
    HostRecords(const std::array<std::uint8_t, 16>& k1, const std::array<std::uint8_t, 16>& k2);
    ~HostRecords();
    HostRecords(HostRecords&&) noexcept;
    // Seals one record (payload at most 32,768 bytes) with zero padding.
    Bytes seal(const Bytes& payload);
    // Opens one record; none when the MAC or the framing is wrong.
    std::optional<Bytes> open(const Bytes& record);
    // Reads one record from the peer and opens it.
    std::optional<Bytes> read(Peer& peer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wrapped material for the encryption info: E = AES-128-ECB encryption of
// K1 | K2 under the wrapping key W.
std::array<std::uint8_t, 32> wrap_material(const std::array<std::uint8_t, 16>& w,
                                           const std::array<std::uint8_t, 16>& k1,
                                           const std::array<std::uint8_t, 16>& k2);

// ---- Apple Diffie-Hellman (types 30, 31 and 32), host side ----

// The user name the client signs in with when it asks for permission.
inline constexpr const char* kAskUser = "Vellicast";

// The server of one Diffie-Hellman exchange, with plain BIGNUM arithmetic
// and OpenSSL's MD5 and AES.
class DhHost {
  public:
    // Without a prime: the 1536-bit group of RFC 3526, generator 2.
    explicit DhHost(Bytes prime = {}, std::uint16_t generator = 2);
    ~DhHost();
    DhHost(const DhHost&) = delete;
    DhHost& operator=(const DhHost&) = delete;

    std::size_t key_length() const;
    // u16 g | u16 L | p | B, with a fresh secret b.
    Bytes parameters_message();

    struct Answer {
        std::string user;
        std::string password;
    };
    // Reads the 128 + L response, derives the key from A and opens the
    // credentials block; none (failure recorded) when it is short or A is
    // out of range.
    std::optional<Answer> read_response(Peer& peer);
    // MD5 of the shared secret: the wrapping key of the session.
    std::array<std::uint8_t, 16> wrapping_key() const { return key_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::array<std::uint8_t, 16> key_{};
};

// ---- ServerInit and session selection ----

struct SessionInfo {
    std::uint16_t info_word = 0;
    std::uint32_t allowed = 3;
    std::string console_user = "ann";
};
// The 76-byte record.
Bytes session_info_record(const SessionInfo& info);
// u16 length | payload: 00, silent bit, status, 00, then the record when given.
Bytes session_select_ack(std::uint8_t status, const std::optional<SessionInfo>& info = {},
                         bool silent = false);

// ServerInit of an Apple host: size, the client's own 32-bit format, the
// name field holding the 22-byte prefix (00 00, flags, 16 capability
// bytes) and the name.
Bytes apple_server_init(std::uint16_t width, std::uint16_t height, std::uint32_t flags,
                        const std::array<std::uint8_t, 16>& capabilities, const std::string& name);

// ---- framebuffer updates ----

// A FramebufferUpdate holding the given rectangles (each already encoded
// with its 12-byte header).
Bytes framebuffer_update(std::initializer_list<Bytes> rects);
Bytes framebuffer_update(const std::vector<Bytes>& rects);
// Pixels are 0x00RRGGBB values, row-major; on the wire they are the
// client's little-endian 32-bit format.
Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels);
// The encryption-info pseudo-rectangle: a 4-byte value, then the wrapped
// record keys.
Bytes encryption_info_rect(std::uint32_t value, const std::array<std::uint8_t, 32>& material);

// The Zlib encoding: one deflate stream for the whole connection, each
// rectangle a u32 length and the stream's bytes up to a sync flush.
class ZlibRects {
  public:
    ZlibRects();
    ~ZlibRects();
    ZlibRects(const ZlibRects&) = delete;
    ZlibRects& operator=(const ZlibRects&) = delete;
    Bytes rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
               const std::vector<std::uint32_t>& pixels);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- the client's messages ----

struct ClientMessage {
    std::uint8_t type = 0;
    Bytes bytes;  // the whole message, type byte included
};

// The host's end of the stream after the sign-in: messages from the client
// are read in the clear until its switch message, then out of records;
// what the host sends is sealed once `seal_from_now` was called.
class HostChannel {
  public:
    explicit HostChannel(Peer& peer) : peer_(peer) {}
    // False once the client is gone.
    bool send(const Bytes& bytes);
    // What `send` would put on the wire: the bytes themselves before
    // `seal_from_now`, records of at most 32,768 bytes each after it.
    Bytes wire(const Bytes& bytes);
    // Installs the record keys; from now on the host's bytes are sealed and
    // the client's are opened once its switch message went by.
    void seal_from_now(const std::array<std::uint8_t, 16>& k1,
                       const std::array<std::uint8_t, 16>& k2);
    // One client message; none at the end of the stream, on a message the
    // host does not know or on a record that does not open (recorded).
    std::optional<ClientMessage> read_message();
    // True once the client's switch message was read.
    bool client_switched() const { return client_sealed_; }
    Bytes read(std::size_t n);
    Peer& peer() { return peer_; }

  private:
    Peer& peer_;
    // Sends come from the host's thread and from the test's (announcements).
    std::mutex send_mutex_;
    std::optional<HostRecords> records_;
    bool client_sealed_ = false;
    Bytes pending_;
};

// A decrypted encrypted input event (message type 16).
struct InputBlock {
    bool apple_code_flag = false;
    std::array<std::uint8_t, 16> block{};
    bool is_key() const { return block[0] == 0xFF; }
    bool down() const { return block[1] == 1; }
    std::uint32_t keysym() const;
    std::uint16_t apple_code() const;
};
// None when the message is not an 18-byte type-16 message.
std::optional<InputBlock> open_input_event(const ClientMessage& message,
                                           const std::array<std::uint8_t, 16>& key);

// ---- a whole scripted host ----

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
