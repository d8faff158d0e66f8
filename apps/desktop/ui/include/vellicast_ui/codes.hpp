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

// TabData.failure_code is a number 1..62 (0 none): codes 1..47 are the session's
// failure hints plus one, 48..62 the reasons a host gives for ending a session.
inline constexpr int kLastFailureCode = 62;

}  // namespace vellicast_ui::codes
