/*
 * Copies one attempt's connector settings into FreeRDP's settings object and switches off the
 * library features the session does without. Most values go through the library's typed setters,
 * whose answers are folded into one flag, so a refused value does not stop the ones after it. The
 * order table and the auto-reconnect cookie are written straight into the structure instead. Order
 * matters for auto-reconnection: it is switched off with the other defaults and on again only at
 * the end, when a cookie is there to continue with.
 */
#include "link/library_settings.hpp"

#include <freerdp/freerdp.h>
#include <freerdp/settings.h>

#include <cstring>
#include <string>

namespace rdp_engine::link {

namespace {

// The setter gets a terminated string, so a value with a zero byte inside is cut there; an empty
// value is passed as an empty string, not as null.
bool set_string(rdpSettings* s, size_t id, const std::string& value) {
    return freerdp_settings_set_string(s, id, value.c_str()) == TRUE;
}

}  // namespace

// The connector settings, and every library default the session must not
// get: drawing orders, surface commands, the library's codecs, bulk
// compression, and standard RDP security beside the others (the library
// would go on to it by itself after a refusal of those).
bool apply_connector_settings(rdpSettings* s, const ConnectorSettings& c, int fd) {
    // Collected with &=, which does not short-circuit: each setter runs even after an earlier one
    // failed.
    bool ok = true;
    // A host name starting with "|" makes the library take the port number as an already connected
    // socket, which is why the descriptor goes into the port below. The real host name stays in
    // c.server_name and is not written here.
    ok &= set_string(s, FreeRDP_ServerHostname, "|");
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ServerPort, static_cast<UINT32>(fd)) == TRUE;
    // On only when nothing else is asked for. The default 0x01 | 0x02 | 0x08 = 0x0B gives FALSE
    // here and TRUE for TLS, NLA and the extended form below; 0 gives the reverse.
    ok &= freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, c.requested_protocols == 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_UseRdpSecurityLayer, FALSE) == TRUE;
    // The library would salt the checksums of standard RDP security from the
    // first PDU on, before the host has said whether it takes them; xrdp does
    // not, and drops the connection.
    ok &= freerdp_settings_set_bool(s, FreeRDP_SaltedChecksum, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_TlsSecurity,
                                    (c.requested_protocols & kProtocolSsl) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_NlaSecurity,
                                    (c.requested_protocols & kProtocolHybrid) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_ExtSecurity,
                                    (c.requested_protocols & kProtocolHybridEx) != 0) == TRUE;
    // These three belong together: the library hands the host's certificate to the client's own
    // check, and neither ignoring nor accepting it is left to a setting. The answer comes from the
    // session through the link.
    ok &= freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_IgnoreCertificate, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AutoAcceptCertificate, FALSE) == TRUE;
    // Without an account, user, password and domain keep whatever the settings already hold. A
    // missing domain is likewise left alone, which differs from writing an empty one.
    if (c.has_account) {
        ok &= set_string(s, FreeRDP_Username, c.user);
        const std::string password(c.password.view());
        ok &= set_string(s, FreeRDP_Password, password);
        if (c.domain) ok &= set_string(s, FreeRDP_Domain, *c.domain);
    }
    ok &= freerdp_settings_set_bool(s, FreeRDP_AutoLogonEnabled, c.autologon) == TRUE;
    ok &= set_string(s, FreeRDP_ClientHostname, c.client_name);
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ClientBuild, c.client_build) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_RdpVersion, c.rdp_version) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, c.desktop_width) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, c.desktop_height) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DesktopScaleFactor, c.desktop_scale) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_DeviceScaleFactor, c.device_scale) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, c.color_depth) == TRUE;
    // One flag byte is spread over three booleans. The default 0x0E = 0x02 + 0x04 + 0x08 turns all
    // three on; 0x0A would leave only the colour subsampling off.
    ok &= freerdp_settings_set_bool(s, FreeRDP_DrawAllowDynamicColorFidelity,
                                    (c.drawing_flags & 0x02) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DrawAllowColorSubsampling,
                                    (c.drawing_flags & 0x04) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DrawAllowSkipAlpha, (c.drawing_flags & 0x08) != 0) ==
          TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, c.keyboard_layout) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardType, c.keyboard_type) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardSubType, c.keyboard_subtype) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_KeyboardFunctionKey, c.function_keys) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_ConnectionType, c.connection_type) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, c.os_major_type) == TRUE;
    ok &=
        freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, c.graphics_pipeline) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, c.audio_playback) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AudioCapture, c.audio_capture) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_RemoteApplicationMode, c.remote_app) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_CompressionEnabled, c.compression) == TRUE;
    ok &= set_string(s, FreeRDP_AlternateShell, c.alternate_shell);
    ok &= set_string(s, FreeRDP_ShellWorkingDirectory, c.working_dir);
    // The word is stored whole and also split into the booleans below, so both forms agree. Mind
    // the sense of the bits: 0x80 and 0x100 allow something, the four low ones disable something.
    // 0x81 allows font smoothing and disables the wallpaper, with the other four booleans FALSE.
    // Bits outside these six are carried in the whole word alone.
    ok &= freerdp_settings_set_uint32(s, FreeRDP_PerformanceFlags, c.performance_flags) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AllowFontSmoothing,
                                    (c.performance_flags & 0x80) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AllowDesktopComposition,
                                    (c.performance_flags & 0x100) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DisableWallpaper,
                                    (c.performance_flags & 0x01) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DisableFullWindowDrag,
                                    (c.performance_flags & 0x02) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DisableMenuAnims,
                                    (c.performance_flags & 0x04) != 0) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_DisableThemes, (c.performance_flags & 0x08) != 0) ==
          TRUE;
    // An empty address keeps the value the settings already have.
    if (!c.client_address.empty()) ok &= set_string(s, FreeRDP_ClientAddress, c.client_address);
    ok &= freerdp_settings_set_bool(s, FreeRDP_RedirectClipboard, c.clipboard) == TRUE;
    // Display control runs over a dynamic channel, so the next setting depends on this one.
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportDynamicChannels, TRUE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, TRUE) == TRUE;
    // Multitransport would open UDP side channels; without it the traffic stays on the one TCP
    // socket the session connected.
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportMultitransport, FALSE) == TRUE;
    // A host that paces its sound by the measured round trip (GNOME's remote
    // desktop) sends none to a client that does not take part in measuring
    // the network; the library answers the host's measurements by itself.
    ok &= freerdp_settings_set_bool(s, FreeRDP_NetworkAutoDetect, c.audio_playback) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_SupportHeartbeatPdu, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_SurfaceCommandsEnabled, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_FrameMarkerCommandEnabled, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_SurfaceFrameMarkerEnabled, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_NSCodec, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_JpegCodec, FALSE) == TRUE;
    ok &= freerdp_settings_set_bool(s, FreeRDP_BitmapCacheEnabled, FALSE) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_OffscreenSupportLevel, 0) == TRUE;
    ok &= freerdp_settings_set_uint32(s, FreeRDP_GlyphSupportLevel, GLYPH_SUPPORT_NONE) == TRUE;
    // One byte per drawing order, 32 in all; zeros announce none of them to the host. The table
    // belongs to the settings object, so it is cleared in place. A missing table is skipped and
    // does not count as a refusal.
    if (s->OrderSupport) std::memset(s->OrderSupport, 0, 32);
    if (c.cookie) {
        // Continue the earlier logon: the library derives the client cookie
        // from the host's.
        if (auto* arc = s->ServerAutoReconnectCookie) {
            // The size of the whole packet: length, version and logon id of 4 bytes each plus 16
            // random bytes, 12 + 16 = 28.
            arc->cbLen = 28;
            arc->version = 1;
            arc->logonId = c.cookie->logon_id;
            std::memcpy(arc->arcRandomBits, c.cookie->random.data(), 16);
            // Must come after the FALSE written above, which would otherwise undo it. Where the
            // settings have no cookie structure this is not reached, and the attempt goes on as a
            // fresh logon with ok unchanged.
            ok &= freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, TRUE) == TRUE;
        }
    }
    return ok;
}

}  // namespace rdp_engine::link
