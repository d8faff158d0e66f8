// Code sets the application writes into the records and globals and that
// several components read. In QML they are scoped: Codes.UpdatePhase.Checking.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <cstdint>

namespace vellicast_ui::codes {
Q_NAMESPACE
QML_NAMED_ELEMENT(Codes)
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

// TabData.tone and HostRow.tone: the status dot of a tab and of a host row.
// A host row shows Offline, Seen or the state of its host's tab; a tab shows
// Connecting, Waiting, Connected or Trouble.
enum class Tone : std::uint8_t {
    Offline = 0,  // no tab, not seen on the network: an empty ring
    Seen = 1,     // no tab, seen on the network
    Connecting = 2,
    Trouble = 3,  // a host row: its tab reconnects or failed; a tab: failed
    Connected = 4,
    Waiting = 5,  // a prompt waits for the user's answer
};
Q_ENUM_NS(Tone)

// HostRow.section: a host row or one of the two headers (Texts.header words
// them).
enum class RowSection : std::uint8_t { Host = 0, NearbyHeader = 1, RecentHeader = 2 };
Q_ENUM_NS(RowSection)

// Hosts.filter: the filter chips in their order; any index above Online
// behaves as Online.
enum class HostFilter : std::uint8_t { All = 0, Saved = 1, Nearby = 2, Online = 3 };
Q_ENUM_NS(HostFilter)

// Hosts.protocol: the host editor's protocol choice, in its order.
enum class Protocol : std::uint8_t { Vnc = 0, Rdp = 1 };
Q_ENUM_NS(Protocol)

// EditorData.apple_resolution and rdp_resolution: the resolution choice, in
// its order.
enum class ResolutionKind : std::uint8_t { Autofit = 0, Window = 1, Fixed = 2 };
Q_ENUM_NS(ResolutionKind)

// TabData.save_error: why the save card's last answer went nowhere.
enum class SaveError : int {
    None = 0,
    // The session took no request for the files.
    NotTaken = 1,
    // The chosen folder cannot be used.
    FolderUnusable = 2,
};
Q_ENUM_NS(SaveError)

// WindowState.caption_hover: the caption button the window system says the
// pointer is over (None: no button).
enum class CaptionButton : std::uint8_t { None = 0, Minimize = 1, Maximize = 2, Close = 3 };
Q_ENUM_NS(CaptionButton)

// Updates.phase.
enum class UpdatePhase : std::uint8_t {
    Idle = 0,
    Checking = 1,
    UpToDate = 2,
    Available = 3,
    Downloading = 4,
    Installing = 5,
    Failed = 6,
};
Q_ENUM_NS(UpdatePhase)

// Updates.stage: the step that failed.
enum class UpdateStage : std::uint8_t { Check = 0, Download = 1, Install = 2 };
Q_ENUM_NS(UpdateStage)

// EditMenu.action, equal to the Edit menu's action code.
enum class EditAction : std::uint8_t {
    Undo = 0,
    Redo = 1,
    Cut = 2,
    Copy = 3,
    Paste = 4,
    SelectAll = 5,
};
Q_ENUM_NS(EditAction)

// TabData.prompt: which prompt the session area shows.
enum class PromptCode : int {
    None = 0,
    SignIn = 1,
    JoinChoice = 2,
    Failure = 3,
    Certificate = 4,
    SaveFiles = 5,
};
Q_ENUM_NS(PromptCode)

// Sign-in methods in the prompt's order (TabData.sign_in_method, offers_*).
enum class SignInMethod : int { Account = 0, VncPassword = 1, AskPermission = 2, NoSecurity = 3 };
Q_ENUM_NS(SignInMethod)

// StatsData.mode.
enum class StatsMode : int { Off = 0, HighPerformance = 1, Vnc = 2, Rdp = 3 };
Q_ENUM_NS(StatsMode)

// TabData.failure_kind: the failure card's title (any other value: the general title).
enum class FailureKind : std::uint8_t {
    General = 0,
    RuntimeUnavailable = 1,
    Connect = 2,
    ConnectionLost = 3,
    Protocol = 4,
    Security = 5,
    SignIn = 6,
    Decode = 7,
    HighPerformance = 8,
    InputBehind = 9,
    Renderer = 10,
    Interrupted = 11,
};
Q_ENUM_NS(FailureKind)

// TabData.status: the status line (0 none).
enum class StatusCode : int {
    None = 0,
    StartingHighPerformance = 1,
    Resolving = 2,
    Connecting = 3,
    Negotiating = 4,
    WaitingForSignIn = 5,
    SigningIn = 6,
    CertificateChanged = 7,
    PreparingDesktop = 8,
    ChoosingJoin = 9,
    Retrying = 10,
    Reconnecting = 11,
    Disconnecting = 12,
    Failed = 13,
    // Connected, and the host sent nothing the session can draw but surface
    // commands.
    SurfaceCommandsOnly = 14,
};
Q_ENUM_NS(StatusCode)

// TabData.security: the toolbar's security line (0 hides it).
enum class SecurityCode : int {
    Hidden = 0,
    NotEncrypted = 1,
    VncPassword = 2,
    AppleLogin = 3,
    AppleSrp = 4,
    EncryptedInputOnly = 5,
};
Q_ENUM_NS(SecurityCode)

// TabData.failure_code and reason_code: the failure card's sentence (None shows
// none). First the session's failure hints, then the reasons a host gives for
// ending a session.
enum class FailureSentence : std::uint8_t {
    None = 0,
    // The session's failure hints.
    NameNotFound = 1,
    NoAddress = 2,
    NoneReachable = 3,
    Refused = 4,
    Unreachable = 5,
    TimedOut = 6,
    Reset = 7,
    Closed = 8,
    Tls = 9,
    BadCredentials = 10,
    BadPassword = 11,
    AccountNotAdmitted = 12,
    PasswordExpired = 13,
    AccountDisabled = 14,
    AccountLockedOut = 15,
    RemoteSignInDenied = 16,
    SignInStatus = 17,
    SignInIncomplete = 18,
    AccountRequired = 19,
    PasswordRequired = 20,
    NameAndPasswordRequired = 21,
    TooManyAttempts = 22,
    ServerProofFailed = 23,
    CredentialsTooLong = 24,
    CertificateRejected = 25,
    NoSignInForbidden = 26,
    JoinModeMismatch = 27,
    UnsupportedSecurityType = 28,
    NoAllowedSecurityType = 29,
    SecurityNotAgreed = 30,
    ServerReason = 31,
    MediaNotOffered = 32,
    MediaBusy = 33,
    MediaRefused = 34,
    MediaRequestTimeout = 35,
    MediaDisplayTimeout = 36,
    MediaRestartTimeout = 37,
    MediaAnswerUnreadable = 38,
    EncoderFailed = 39,
    MediaStreamEnded = 40,
    MediaNotRecovered = 41,
    MediaPortsUnavailable = 42,
    MediaPortsLost = 43,
    MediaRequestUnprepared = 44,
    DecoderFailed = 45,
    NoDecoder = 46,
    AddressUnknown = 47,
    // The host ended the session.
    AdminDisconnect = 48,
    AdminLogoff = 49,
    IdleTimeout = 50,
    SessionTimeLimit = 51,
    ReplacedByOtherConnection = 52,
    HostOutOfMemory = 53,
    HostDenied = 54,
    InsufficientPrivileges = 55,
    FreshCredentialsRequired = 56,
    HostShuttingDown = 57,
    HostRestarting = 58,
    HostComponentFailed = 59,
    LicensingFailed = 60,
    BrokerEnded = 61,
    HostEnded = 62,
};
Q_ENUM_NS(FailureSentence)

}  // namespace vellicast_ui::codes
