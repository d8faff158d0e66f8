#pragma once
// SessionActor: the whole life of one VNC session, owned by its task and
// touched by nothing else. It connects, negotiates and signs in, runs the
// connection until it ends, then ends the session, asks for credentials
// again or reconnects after a delay.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "rfb_protocol/decoder.hpp"
#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "session/clipboard.hpp"
#include "session/context.hpp"
#include "session/io.hpp"
#include "session/media_control.hpp"
#include "session/negotiate.hpp"
#include "session/outbox.hpp"
#include "session/prompt.hpp"
#include "session/sink.hpp"
#include "session_core/buffer.hpp"
#include "viewer_core/input.hpp"
#include "vnc_engine/apple_record.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine/transfer.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::session::outbox {
class WriterTask;
}

namespace vnc_engine::session::actor {

using boost::asio::ip::tcp;
using EngineChannels = session_core::session::EngineChannels<VncDetails, VncCommand>;

inline constexpr std::uint32_t kMaxReconnectAttempts = 8;
inline constexpr std::chrono::seconds kRepromptWindow{90};
inline constexpr std::size_t kReceiveTail = 16 * 1024;
// The most one read of a decode pass takes from the socket. Small reads
// that stay in the cache measured no faster here than large ones (each read
// is a system call), so a read takes all the socket holds, as far as the
// buffer goes.
inline constexpr std::size_t kReadChunk = 4 * 1024 * 1024;
// Raw pixels in the framebuffer's own layout are read straight into their
// rows (saving a copy out of the receive buffer), at most this many bytes a
// read, so that setting their alpha bytes right after mostly finds them in
// the cache.
inline constexpr std::size_t kInPlaceChunk = 256 * 1024;
inline constexpr std::size_t kStagingBuffer = 64 * 1024;
// A pass that has written this much (or twice the framebuffer, when that is
// more) ends early, so that a few bytes of host input asking for huge work
// (full-screen copies and fills, thousands a message) cannot hold off
// cancellation; the loop decodes on at once.
inline constexpr std::uint64_t kPassOutputQuota = 256ull * 1024 * 1024;
// What every rectangle counts against that budget besides its pixels, so
// that rectangles without any (new sizes, cursors, empty ones) end a pass
// too.
inline constexpr std::uint64_t kRectangleCharge = 1024;
// Cycles of the reading loop that decode on without waiting, between two
// turns given to the runtime's other tasks.
inline constexpr std::uint64_t kBusyCyclesPerYield = 32;
// The longest a pass runs before it ends early (looked at after every
// rectangle and every host message).
inline constexpr std::chrono::milliseconds kPassTime{50};
inline constexpr std::chrono::seconds kTick{1};

// The capability bits of an Apple host, numbered from the most significant
// bit of the first byte: bit n set means the host takes client message n.
bool advertises(const std::optional<AppleCapabilities>& caps, unsigned command);
// "9,28,29": the set bits in ascending order; empty without capabilities.
std::string advertised_commands(const std::optional<AppleCapabilities>& caps);

// Writes a media-init payload to "<prefix>.<n>" (n counts over the
// process) when a prefix is given; never fails its caller.
void dump_media_init_payload(const std::string& prefix, std::span<const std::uint8_t> payload);

// The running phase of one connection: its buffers, decoder and the state
// of the update requests. A reconnect makes a new one.
struct Connection {
    Connection(const negotiate::NegotiatedSession& session,
               std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
               std::shared_ptr<framebuffer::SurfaceMailbox> mailbox, std::size_t receive_buffer)
        : receive(receive_buffer),
          sink(std::move(framebuffer), std::move(mailbox), &requests),
          wrapping(session.auth_cipher) {}

    session_core::buffer::FixedIoBuffer receive;
    // Client messages of the session task, handed to the outbox as a whole.
    session_core::buffer::FixedIoBuffer staging{kStagingBuffer};
    std::optional<apple_record::AppleRecordOpener> opener;
    std::optional<rfb_protocol::decoder::ServerDecoder> decoder;
    // Lives as long as the connection: it holds the inflate streams.
    std::optional<rfb_protocol::decoder::DecodeScratch> scratch;
    sink::UpdateRequests requests;
    sink::FramebufferSink sink;
    std::optional<clipboard::PendingClipboard> pending_clipboard;
    std::optional<std::vector<std::uint8_t>> pending_chunk;
    // The sign-in's wrapping cipher, for the record-layer switch.
    std::optional<auth::AppleInputCipher> wrapping;
    // Woken by upload threads when the transfer manager has output.
    std::shared_ptr<runtime::Notify> transfer_ready = std::make_shared<runtime::Notify>();
    // Woken by the sink's decoding threads when an image is decoded.
    std::shared_ptr<runtime::Notify> decode_done = std::make_shared<runtime::Notify>();

    // What this connection's decoder had counted at the last pass, and the
    // session's tallies from before it.
    std::uint64_t counted_rectangles = 0;
    std::uint64_t counted_pixels = 0;
    std::vector<EncodingTally> encodings_base;

    // The outcome of the last decode pass.
    bool needs_input = false;
    // The socket a pass reads on whenever its bytes run out, and what ended
    // such a read (returned once the pass has decoded what came before).
    tcp::socket* socket = nullptr;
    // What the loop knows of the socket's bytes between its reads.
    std::optional<io::ReadReadiness> readiness;
    std::optional<SessionError> read_error;
    std::optional<std::array<std::uint8_t, 36>> encryption_info;
    // Whole Raw pixels read straight into the framebuffer that the decoder
    // has not taken yet (the next pass gives them to it first).
    std::uint64_t received_in_place = 0;
};

class SessionActor {
  public:
    using Status = runtime::Result<void, SessionError>;

    SessionActor(SessionConfig config, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                 std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                 viewer_core::input::InputGate input, EngineChannels channels,
                 runtime::CancelToken cancel, runtime::Runtime& runtime,
                 SessionEnvironment environment, logging::Span span);

    // Ends with nothing when the session closed, with the error when it failed.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> run();

  private:
    using Clock = std::chrono::steady_clock;

    // One connection attempt: resolve, connect, negotiate, run.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> run_inner();
    // Announces the next attempt and waits for it; Cancelled when the session
    // is to close instead.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> await_reconnect(
        const SessionError& error, std::uint32_t attempt);
    // The connected phase. Gives nothing when the user disconnected.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> running_loop(
        tcp::socket& socket, negotiate::NegotiatedSession& session);

    [[nodiscard]] boost::asio::awaitable<Status> reading_loop(tcp::socket& socket,
                                                              Connection& connection,
                                                              outbox::WriterTask& writer);
    // One pass of the decoder over the receive buffer, up to a completed
    // update, an encryption info or the end of the bytes.
    Status decode_available(Connection& connection);
    // Reads at most about `limit` bytes of what the socket holds into the
    // receive buffer (through the record layer when there is one): the
    // count read, 0 when nothing was there yet.
    runtime::Result<std::size_t, SessionError> receive_some(tcp::socket& socket,
                                                            Connection& connection,
                                                            std::size_t limit);
    // Reads what the socket holds into `pieces`, in order, and counts it:
    // 0 when nothing was there yet.
    runtime::Result<std::size_t, SessionError> read_counted(
        tcp::socket& socket, Connection& connection,
        std::span<const boost::asio::mutable_buffer> pieces);
    // The Raw run the next bytes may be read straight into, when nothing
    // else is waiting to be decoded before them.
    std::optional<rfb_protocol::types::Rect> in_place_run(const Connection& connection) const;
    // Reads into the framebuffer rows of `run`; a pixel begun and not
    // finished by the read goes on in the receive buffer.
    runtime::Result<std::size_t, SessionError> receive_in_place(tcp::socket& socket,
                                                                Connection& connection,
                                                                rfb_protocol::types::Rect run);
    Status handle_server_message(Connection& connection,
                                 rfb_protocol::decoder::ServerMessage& message, bool& end_pass);
    Status on_update_done(Connection& connection);
    Status finish_pass(Connection& connection);
    // The shared cursor for a decoded image: one made before for the same
    // image of the decoder's cache is handed out again, so that selecting a
    // cached cursor again costs no copy of its pixels.
    session_core::session::SharedCursor remote_cursor(rfb_protocol::decoder::CursorImage image);
    Status install_record_layer(Connection& connection);
    // Offers the staging buffer's bytes to the outbox as a whole.
    Status hand_off(Connection& connection);
    // Moves the pending clipboard message and transfer chunks to the outbox.
    Status feed_outbox(Connection& connection);

    // Session commands while connected; true when the command ends the
    // connection (Disconnect).
    runtime::Result<bool, SessionError> process_command(VncSessionCommand command,
                                                        Connection& connection);
    Status process_vnc_command(VncCommand command, Connection& connection);
    Status request_whole_update(session_core::buffer::FixedIoBuffer& staging);
    runtime::Result<std::pair<std::uint32_t, std::uint32_t>, SessionError> framebuffer_dimensions()
        const;
    Status set_quality(SessionQuality quality, session_core::buffer::FixedIoBuffer& staging);
    Status set_display(std::uint32_t mode, std::uint32_t identifier,
                       session_core::buffer::FixedIoBuffer& staging);
    Status set_server_scale(double factor, session_core::buffer::FixedIoBuffer& staging);
    Status set_console_visibility(bool visible, session_core::buffer::FixedIoBuffer& staging);
    void on_transfer_output(Connection& connection);
    clipboard::ClipboardContext clipboard_context(Connection& connection, bool& publish);
    void publish_transfers();

    void reset_for_reconnect();
    void publish_closed();
    void teardown_media() { media_.teardown(); }
    // The drive step of media control, and what it gets of the actor.
    Status drive_media(Connection& connection);
    media_control::MediaContext media_context(Connection& connection);

    // Completes when the reconnect wait is to end early: cancellation,
    // Disconnect or a closed channel. SetViewOnly is taken on the way.
    [[nodiscard]] boost::asio::awaitable<void> reconnect_commands();

    SessionConfig config_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    viewer_core::input::InputGate input_;
    EngineChannels channels_;
    runtime::CancelToken cancel_;
    runtime::Runtime& runtime_;
    SessionEnvironment env_;
    // The test's clock and random source, else the steady clock and the
    // operating system's.
    runtime::TaskClock& clock_;
    runtime::RandomSource& random_;
    SessionContext context_;
    media_control::MediaControl media_;
    media_control::DisplayState display_;
    // Ports and tasks of High Performance; made per connection.
    std::unique_ptr<media::MediaRuntime> media_runtime_;
    PromptMemory prompt_memory_;
    std::optional<tcp::endpoint> peer_;
    bool connected_once_ = false;
    bool picture_delivered_ = false;
    // The connection's outbox while one runs (commands reach it here).
    std::shared_ptr<outbox::Outbox> outbox_;
    clipboard::ClipboardState clipboard_;
    // One per connection; replaced when the next connection starts.
    std::unique_ptr<transfer::TransferManager> transfers_;
    std::shared_ptr<const RemoteUserInfo> remote_user_;
    // Cursors made from images the decoder still caches, newest last.
    struct MadeCursor {
        std::weak_ptr<const std::vector<std::uint8_t>> image;
        session_core::session::SharedCursor cursor;
    };
    std::vector<MadeCursor> made_cursors_;
    // The security the last attempt chose, for the re-prompt after a rejection.
    std::optional<session_core::session::ConnectionSecurity> attempted_security_;
};

}  // namespace vnc_engine::session::actor
