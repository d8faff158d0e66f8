#pragma once
// The vocabulary every protocol engine shares with the application: session
// states, security, sign-in kinds and answers, the commands the application
// sends, the snapshot an engine publishes, the handle through which the
// application reaches a running session, the remote cursor and the
// clipboard records.
//
// Two type parameters run through the model: the engine's details record
// (carried in every snapshot; `NoDetails` when an engine has none) and the
// engine's own command type. Everything else is the same for every engine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "runtime/watch.hpp"
#include "session_core/error.hpp"
#include "viewer_core/input.hpp"

namespace session_core::session {

using error::SessionError;

// ---------------------------------------------------------------- states

enum class SessionState : std::uint8_t {
    Idle = 0,
    Resolving = 1,
    Connecting = 2,
    NegotiatingProtocol = 3,
    NegotiatingSecurity = 4,
    AwaitingCredentials = 5,
    Authenticating = 6,
    AwaitingTrustDecision = 7,
    ReceivingServerInit = 8,
    SelectingSession = 9,
    InitializingFramebuffer = 10,
    Connected = 11,
    NegotiatingMedia = 12,
    MediaActive = 13,
    Reconnecting = 14,
    Disconnecting = 15,
    Closed = 16,
    Failed = 17,
};

const char* debug_name(SessionState state) noexcept;

// A picture flows in Connected, NegotiatingMedia and MediaActive.
constexpr bool is_connected(SessionState state) noexcept {
    return state == SessionState::Connected || state == SessionState::NegotiatingMedia ||
           state == SessionState::MediaActive;
}
// Closed and Failed end a session.
constexpr bool is_final(SessionState state) noexcept {
    return state == SessionState::Closed || state == SessionState::Failed;
}

// `None` is a chosen security (the host asked for no sign-in); a snapshot
// whose security is not chosen yet holds no value at all.
enum class ConnectionSecurity : std::uint8_t {
    None = 0,
    ClassicVncAuthentication = 1,
    AppleDiffieHellman = 2,
    AppleAskObserve = 3,
    AppleAskControl = 4,
    AppleSrp = 5,
    RdpHybrid = 6,
    RdpTls = 7,
    RdpPlain = 8,
};

const char* debug_name(ConnectionSecurity security) noexcept;

// ---------------------------------------------------------------- sign-in

enum class CredentialKind : std::uint8_t {
    AppleAccount = 0,
    VncPassword = 1,
    WindowsAccount = 2,
    AskPermission = 3,
    NoSecurity = 4,
};

const char* debug_name(CredentialKind kind) noexcept;
// "[AppleAccount, VncPassword]".
std::string debug_text(std::span<const CredentialKind> kinds);

// The answer to a sign-in request, one alternative per CredentialKind in
// the same order. Passwords live in buffers wiped before release; account
// names are ordinary text. Credentials are never logged, so there is no
// text form of them. Move-only; `clone` copies on purpose.
struct Credentials {
    struct AppleAccount {
        std::string account;
        runtime::SecretBuffer password;
    };
    struct VncPassword {
        runtime::SecretBuffer password;
    };
    struct WindowsAccount {
        std::string account;
        runtime::SecretBuffer password;
    };
    struct AskPermission {};
    struct NoSecurity {};

    using Value =
        std::variant<AppleAccount, VncPassword, WindowsAccount, AskPermission, NoSecurity>;
    Value value;

    static Credentials apple_account(std::string account, runtime::SecretBuffer password) {
        return {AppleAccount{std::move(account), std::move(password)}};
    }
    static Credentials vnc_password(runtime::SecretBuffer password) {
        return {VncPassword{std::move(password)}};
    }
    static Credentials windows_account(std::string account, runtime::SecretBuffer password) {
        return {WindowsAccount{std::move(account), std::move(password)}};
    }
    static Credentials ask_permission() { return {AskPermission{}}; }
    static Credentials no_security() { return {NoSecurity{}}; }

    CredentialKind kind() const noexcept { return static_cast<CredentialKind>(value.index()); }
    Credentials clone() const;
};

// What an engine asks the user while it is in AwaitingCredentials.
struct CredentialRequest {
    // In the engine's order of preference; one sign-in method per entry.
    std::vector<CredentialKind> offered;
    // The kind preselected on the card.
    CredentialKind kind = CredentialKind::VncPassword;
    // What is being signed in to.
    std::string text;
    // Why the engine asks (again), if it says.
    std::optional<std::string> detail;

    bool operator==(const CredentialRequest&) const = default;
};

// ---------------------------------------------------------------- clipboard

// The engine-side clipboard record: four optional parts.
struct ClipboardContents {
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::vector<std::uint8_t>> tiff;
    std::optional<std::vector<std::uint8_t>> rtf;

    // A record with only the text.
    static ClipboardContents from_text(std::string text) {
        ClipboardContents c;
        c.text = std::move(text);
        return c;
    }

    bool operator==(const ClipboardContents&) const = default;
};

// Which flavours a clipboard holds.
struct ClipboardFlavors {
    bool text = false;
    bool png = false;
    bool tiff = false;
    bool rtf = false;

    bool operator==(const ClipboardFlavors&) const = default;
};

// "ClipboardFlavors { text: true, png: false, tiff: false, rtf: false }".
std::string debug_text(const ClipboardFlavors& flavors);

// The host's clipboard as offered to this client; `contents` is empty
// until fetched, `ready` once it holds the fetched data.
struct RemoteClipboardOffer {
    ClipboardContents contents;
    ClipboardFlavors flavors;
    bool ready = false;

    bool operator==(const RemoteClipboardOffer&) const = default;
};

// ---------------------------------------------------------------- cursor

// A pointer image, shared read-only once published.
struct RemoteCursor {
    // BGRA, four bytes a pixel, rows without padding: width * height * 4
    // bytes (none when either side is 0).
    std::vector<std::uint8_t> pixels;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    // Enlarge by the window's scale factor before use.
    bool scaled = false;

    bool operator==(const RemoteCursor&) const = default;
};

// Watch values that are replaced as a whole; null means absent.
using SharedClipboard = std::shared_ptr<const ClipboardContents>;
using SharedOffer = std::shared_ptr<const RemoteClipboardOffer>;
using SharedCursor = std::shared_ptr<const RemoteCursor>;

// ---------------------------------------------------------------- commands

// The alternatives of SessionCommand, in their order.
namespace command {
// Ask the host for a whole-screen update.
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
// Local clipboard text; the engine wraps it with ClipboardContents::from_text.
struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
};
// Local clipboard contents for the host.
struct ClipboardContents {
    session::ClipboardContents contents;
    bool operator==(const ClipboardContents&) const = default;
};
// The flavours the local pasteboard holds, fetched later.
struct ClipboardOffer {
    ClipboardFlavors flavors;
    bool operator==(const ClipboardOffer&) const = default;
};
// Ask for the host's clipboard; the answer comes through the offer watch.
struct FetchClipboard {
    bool operator==(const FetchClipboard&) const = default;
};
// View-only on (input stops reaching the host) or off.
struct SetViewOnly {
    bool view_only = false;
    bool operator==(const SetViewOnly&) const = default;
};
// End the session normally, exactly like the command channel closing.
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
// The answer to the current CredentialRequest; ignored unless the engine
// waits for a sign-in.
struct Credentials {
    session::Credentials credentials;
};
// An engine-specific command.
template <class EngineCommand>
struct Engine {
    EngineCommand command;
};
}  // namespace command

enum class SessionCommandKind : std::uint8_t {
    Refresh = 0,
    ClipboardText = 1,
    ClipboardContents = 2,
    ClipboardOffer = 3,
    FetchClipboard = 4,
    SetViewOnly = 5,
    Disconnect = 6,
    Credentials = 7,
    Engine = 8,
};

const char* debug_name(SessionCommandKind kind) noexcept;

// One command from the application to an engine; `index()` is the
// SessionCommandKind.
template <class EngineCommand>
using SessionCommand =
    std::variant<command::Refresh, command::ClipboardText, command::ClipboardContents,
                 command::ClipboardOffer, command::FetchClipboard, command::SetViewOnly,
                 command::Disconnect, command::Credentials, command::Engine<EngineCommand>>;

template <class EngineCommand>
SessionCommandKind kind_of(const SessionCommand<EngineCommand>& cmd) noexcept {
    return static_cast<SessionCommandKind>(cmd.index());
}

inline constexpr std::size_t kCommandCapacity = 64;

// The application's end of the command channel. It only ever tries: a full
// or closed channel gives the command back at once and nothing waits.
template <class EngineCommand>
class CommandSender {
  public:
    using Command = SessionCommand<EngineCommand>;
    using Error = runtime::TrySendError<Command>;

    // Not connected to a session: every try fails as Closed.
    CommandSender() = default;
    explicit CommandSender(runtime::Sender<Command> sender) : sender_(std::move(sender)) {}

    runtime::Result<void, Error> try_send(Command cmd) { return sender_.try_send(std::move(cmd)); }
    bool is_closed() const { return sender_.is_closed(); }
    bool same_channel(const CommandSender& other) const noexcept {
        return sender_.same_channel(other.sender_);
    }

  private:
    runtime::Sender<Command> sender_;
};

// ---------------------------------------------------------------- snapshot

// No engine-specific details.
struct NoDetails {
    bool operator==(const NoDetails&) const = default;
};

// Present while an engine waits before a reconnect attempt.
struct ReconnectProgress {
    std::chrono::nanoseconds delay{0};
    // The number of the coming attempt, counted from 1.
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;

    bool operator==(const ReconnectProgress&) const = default;
};

// Counters saturate at their maximum instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = a + b;
    return sum < a ? ~std::uint64_t{0} : sum;
}
constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t sum = a + b;
    return sum < a ? ~std::uint32_t{0} : sum;
}

// Per-second rate of a counter between two measurements: (current -
// previous) * 1,000,000 / elapsed microseconds, computed in 128 bits. A
// counter that went backwards counts as 0, no elapsed time gives 0, and a
// quotient beyond 64 bits gives the largest value.
std::uint64_t per_second_rate(std::uint64_t previous, std::uint64_t current,
                              std::uint64_t elapsed_micros) noexcept;

// What an engine publishes about itself after every change. A copy is a
// deep copy: texts, lists, the request, the error and the details.
template <class Details>
struct SessionSnapshot {
    SessionState state = SessionState::Idle;
    // Absent until chosen.
    std::optional<ConnectionSecurity> security;
    bool input_encrypted = false;
    bool transport_encrypted = false;
    // The host takes clipboard offers whose data is fetched when needed.
    bool lazy_clipboard = false;
    bool pointer_hidden = false;
    std::optional<std::string> server_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Present exactly while the state is AwaitingCredentials.
    std::optional<CredentialRequest> credential_request;
    // The error that ended the last attempt or the session.
    std::optional<SessionError> last_error;
    std::optional<ReconnectProgress> reconnect;
    // When the session last reached Connected.
    std::optional<std::chrono::steady_clock::time_point> connected_at;

    // Counters over the whole session; they survive reconnects.
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t rectangles = 0;
    std::uint64_t pixels = 0;
    std::uint64_t decode_micros = 0;
    std::uint32_t reconnects = 0;

    // Per second over the last measuring interval.
    std::uint64_t receive_rate = 0;
    std::uint64_t send_rate = 0;
    std::uint64_t decode_rate = 0;

    Details details{};

    // Clears what belongs to one connection when it is torn down for a
    // reconnect; counters, the last error and the details stay.
    void reset_connection_fields() noexcept {
        security.reset();
        input_encrypted = false;
        transport_encrypted = false;
        lazy_clipboard = false;
        pointer_hidden = false;
    }

    bool operator==(const SessionSnapshot&) const = default;
};

// ---------------------------------------------------------------- handle

// What the application keeps of a session. Cheap to copy; every copy
// shares the same channels. When every copy (and every other command
// sender) is gone, the engine takes the closed command channel as
// Disconnect; cancelling `cancel` ends the session too.
template <class Details, class EngineCommand>
struct SessionHandle {
    CommandSender<EngineCommand> commands;
    runtime::CancelToken cancel;
    runtime::WatchReceiver<SessionSnapshot<Details>> snapshot;
    // The host's clipboard, replaced as a whole on every change.
    runtime::WatchReceiver<SharedClipboard> clipboard;
    runtime::WatchReceiver<SharedOffer> offer;
    // Incremented each time the host asks for the local clipboard.
    runtime::WatchReceiver<std::uint64_t> clipboard_demand;
};

// The engine-to-window half of a session, returned by the engine's spawn
// function beside the handle. The engine writes the framebuffer and
// publishes into the mailbox; the window reads, drains and sends input.
struct SessionSurface {
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox;
    viewer_core::input::InputSender input;
    // Absent: use the default pointer.
    runtime::WatchReceiver<SharedCursor> cursor;
};

// The engine's ends of a new session's channels. The engine is the only
// writer of every watch; it drops these when the session ends in Closed or
// Failed, so that every reader sees the sender gone.
template <class Details, class EngineCommand>
struct EngineChannels {
    runtime::Receiver<SessionCommand<EngineCommand>> commands;
    runtime::WatchSender<SessionSnapshot<Details>> snapshot;
    runtime::WatchSender<SharedClipboard> clipboard;
    runtime::WatchSender<SharedOffer> offer;
    runtime::WatchSender<std::uint64_t> clipboard_demand;
    runtime::WatchSender<SharedCursor> cursor;
};

template <class Details, class EngineCommand>
struct SessionChannels {
    SessionHandle<Details, EngineCommand> handle;
    EngineChannels<Details, EngineCommand> engine;
    // For the session's surface.
    runtime::WatchReceiver<SharedCursor> cursor;
};

// Creates the channels of one session: the command channel of 64, the
// watches with an Idle snapshot and nothing else published, and `cancel`
// as the session's token.
template <class Details, class EngineCommand>
SessionChannels<Details, EngineCommand> open_session_channels(runtime::CancelToken cancel,
                                                              Details details = Details{}) {
    auto [command_tx, command_rx] =
        runtime::channel<SessionCommand<EngineCommand>>(kCommandCapacity);
    SessionSnapshot<Details> first;
    first.details = std::move(details);
    auto [snapshot_tx, snapshot_rx] = runtime::watch(std::move(first));
    auto [clipboard_tx, clipboard_rx] = runtime::watch(SharedClipboard{});
    auto [offer_tx, offer_rx] = runtime::watch(SharedOffer{});
    auto [demand_tx, demand_rx] = runtime::watch(std::uint64_t{0});
    auto [cursor_tx, cursor_rx] = runtime::watch(SharedCursor{});
    return SessionChannels<Details, EngineCommand>{
        SessionHandle<Details, EngineCommand>{CommandSender<EngineCommand>(std::move(command_tx)),
                                              std::move(cancel), std::move(snapshot_rx),
                                              std::move(clipboard_rx), std::move(offer_rx),
                                              std::move(demand_rx)},
        EngineChannels<Details, EngineCommand>{std::move(command_rx), std::move(snapshot_tx),
                                               std::move(clipboard_tx), std::move(offer_tx),
                                               std::move(demand_tx), std::move(cursor_tx)},
        std::move(cursor_rx)};
}

}  // namespace session_core::session
