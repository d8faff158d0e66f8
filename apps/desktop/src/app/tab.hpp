// One open session tab: its session, what the tab row is made of, and the
// bookkeeping of its prompts. Kept by the App in the order of the window's
// tab rows; jobs from other threads find a tab by its id, never by index.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "app/saving.hpp"
#include "app/session.hpp"
#include "connection_store/profile.hpp"
#include "framebuffer/framebuffer.hpp"
#include "hosts/target.hpp"
#include "media_linux/frame_store.hpp"
#include "picture/picture.hpp"
#include "platform/pointer_image.hpp"
#include "runtime/secret.hpp"
#include "session/connect.hpp"
#include "session_core/session.hpp"

namespace vellicast::gfx {
class GfxOutput;
}

namespace vellicast::app {

// A sign-in the user asked to save. It is held here until the host accepts
// it (the first Connected), so a mistyped password never replaces a good
// one and a refused sign-in saves nothing.
struct PendingCredentials {
    std::string account;
    runtime::SecretBuffer password;
};

// What the tab row reads of the tab's remote picture; the picture that
// draws the session's surface keeps it up to date.
struct PictureState {
    // Shown at the moment (only the active tab's picture is).
    bool visible = false;
    // Something has been drawn since the session started.
    bool shown = false;
    // The remote size drawn.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The picture has High Performance media frames.
    bool media = false;
    // Where the host last reported its pointer, in pixels of the remote
    // picture drawn (a media canvas's while media is shown).
    std::optional<framebuffer::PointerPosition> pointer;
    // The remote pixels one pixel of the host's pointer shape spans.
    double pointer_scale = 1.0;
};

struct Tab {
    Tab(std::uint64_t id, Session session, session_core::session::SessionSurface surface)
        : id(id), session(std::move(session)), surface(std::move(surface)) {}

    std::uint64_t id;
    Session session;
    // The framebuffer, mailbox, input connection and cursor of the session.
    session_core::session::SessionSurface surface;
    // A High Performance session's decoded tiles, presented by its media
    // decoder; none for other sessions.
    std::shared_ptr<media_linux::MediaFrameStore> media;
    // The Graphics Pipeline's output of an RDP session; none without one.
    std::shared_ptr<gfx::GfxOutput> gfx;
    PictureState picture;
    // Draws the surface while the tab is the active one; none when the
    // session has no framebuffer.
    std::unique_ptr<picture::Picture> view;
    // The host's pointer shape, from the first cursor the session publishes.
    std::optional<cursor::PointerImage> pointer;
    std::optional<TabSnapshot> snapshot;
    std::string address;
    std::string title;
    session::Protocol protocol = session::Protocol::Vnc;
    std::optional<connection_store::ProfileId> profile_id;
    std::optional<std::string> account;
    std::optional<saving::SavePrompt> save_prompt;
    // The id of the last remote drag handed to the application.
    std::optional<std::uint32_t> drag_seen;
    session::CredentialKeeper credential_keeper;
    std::optional<PendingCredentials> pending_credentials;
    session::WindowArea window_area;
    // View-only as the session last took it; the input router refuses
    // input to the session while it is set.
    bool view_only = false;
    // Keyboard drop-down: 0 Local, 1 Remote.
    std::uint8_t keyboard = 1;
    bool follow_window = false;
    // Opened from a typed address (Reconnect opens it the same way).
    bool typed_address = false;
    bool was_connected = false;
    bool reconnect_requested = false;
    bool choice_wanted = false;
    bool credentials_answered = false;
    bool choice_answered = false;
    bool trust_answered = false;
    std::optional<hosts::SessionMark> mark;
    // Transfer ids this tab has listed, so that only a transfer new to the
    // tab opens a closed transfer card again.
    std::set<std::uint32_t> transfers_seen;
};

}  // namespace vellicast::app
