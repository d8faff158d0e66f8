/*
 * Runs the clipboard's static channel through the library's extended channel API. channel_entry
 * creates the channel object and registers init_event; on connecting, that opens the channel with
 * open_event, which feeds chunks to received() and takes back the buffers of finished writes.
 * Whole PDUs go to the ClipboardHost looked up at entry, and write() sends the other way while
 * open_ is set. Once registered, the object lives until CHANNEL_EVENT_TERMINATED, where init_event
 * deletes it.
 */
#include "link/clipboard_channel.hpp"

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtsapi.h>

#include <cstring>

#include "cliprdr/pdu.hpp"
#include "logging/log.hpp"

namespace rdp_engine::link {

namespace {
constexpr const char* kTarget = "rdp_engine::clipboard";
// Set by entry() and read in channel_entry, whose fixed signature has no room for it. It is shared
// by all connections; the context passed to it tells them apart.
ClipboardHostLookup g_lookup = nullptr;
}  // namespace

// Holds the library's types so that the header needs none of them. The channel owns it and frees
// it in its destructor.
struct ClipboardChannel::Library {
    CHANNEL_ENTRY_POINTS_FREERDP_EX points{};
    void* init_handle = nullptr;
    CHANNEL_DEF def{};
};

ClipboardChannel::~ClipboardChannel() {
    delete library_;
}

namespace {

VOID VCAPITYPE open_event(LPVOID user, DWORD, UINT event, LPVOID data, UINT32 length, UINT32 total,
                          UINT32 flags) {
    auto* channel = static_cast<ClipboardChannel*>(user);
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED:
            channel->received(static_cast<const std::uint8_t*>(data), length, total, flags);
            break;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            // For a write, data is the user pointer write() passed along: its heap copy of the
            // PDU, no longer needed whether sent or cancelled.
            delete static_cast<std::vector<std::uint8_t>*>(data);
            break;
        default:
            break;
    }
}

VOID VCAPITYPE init_event(LPVOID user, LPVOID, UINT event, LPVOID, UINT) {
    auto* channel = static_cast<ClipboardChannel*>(user);
    auto* lib = channel->library_;
    switch (event) {
        case CHANNEL_EVENT_CONNECTED: {
            DWORD handle = 0;
            const UINT rc = lib->points.pVirtualChannelOpenEx(lib->init_handle, &handle,
                                                              lib->def.name, &open_event);
            if (rc != CHANNEL_RC_OK) {
                logging::warn(kTarget, "the clipboard channel did not open",
                              logging::field("code", rc));
                return;
            }
            // Handle and flag are set before the host hears of the channel, so it can write from
            // within clipboard_opened.
            channel->open_handle_ = handle;
            channel->open_ = true;
            if (channel->host_) channel->host_->clipboard_opened(channel);
            break;
        }
        case CHANNEL_EVENT_DISCONNECTED:
            if (channel->open_) {
                // Cleared first, so that write() refuses from here on and a later
                // CHANNEL_EVENT_TERMINATED does not report the closing twice.
                channel->open_ = false;
                if (channel->host_) channel->host_->clipboard_closed(channel);
                lib->points.pVirtualChannelCloseEx(lib->init_handle, channel->open_handle_);
            }
            break;
        case CHANNEL_EVENT_TERMINATED:
            // Reached with open_ still set if no disconnect came before; the host must drop its
            // pointer before the object goes.
            if (channel->open_ && channel->host_) channel->host_->clipboard_closed(channel);
            delete channel;
            break;
        default:
            break;
    }
}

BOOL VCAPITYPE channel_entry(PCHANNEL_ENTRY_POINTS_EX points, PVOID init_handle) {
    // The memcpy below reads the whole extended structure, so a smaller one is turned away.
    if (!points || points->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX)) return FALSE;
    auto* lib = new ClipboardChannel::Library;
    std::memcpy(&lib->points, points, sizeof(lib->points));
    lib->init_handle = init_handle;
    std::memcpy(lib->def.name, "cliprdr", sizeof("cliprdr"));
    lib->def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP |
                       CHANNEL_OPTION_COMPRESS_RDP | CHANNEL_OPTION_SHOW_PROTOCOL;
    auto* channel = new ClipboardChannel(lib);
    if (g_lookup && lib->points.context) channel->host_ = g_lookup(lib->points.context);
    const UINT rc = lib->points.pVirtualChannelInitEx(channel, nullptr, init_handle, &lib->def, 1,
                                                      VIRTUAL_CHANNEL_VERSION_WIN2000, &init_event);
    if (rc != CHANNEL_RC_OK) {
        // Frees lib as well, through the destructor.
        delete channel;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void* ClipboardChannel::entry(ClipboardHostLookup lookup) {
    g_lookup = lookup;
    return reinterpret_cast<void*>(&channel_entry);
}

void ClipboardChannel::received(const std::uint8_t* data, std::uint32_t length, std::uint32_t total,
                                std::uint32_t flags) {
    // A first chunk discards whatever an unfinished PDU left behind. For a total of 4000 bytes in
    // chunks of 1600, 1600 and 800, pending_ grows with each and is handed over at the one flagged
    // last.
    if (flags & CHANNEL_FLAG_FIRST) {
        pending_.clear();
        oversized_ = skipping_ = false;
        // An answer larger than the clipboard takes is not kept: it counts
        // as a failed answer. Anything else that large is dropped.
        if (total > clipboard::kMaxHostData + 8) {
            // The message type is the first two bytes, low byte first: 05 00 reads as 5.
            if (length >= 2 && (data[0] | (data[1] << 8)) == clipboard::kDataResponse)
                oversized_ = true;
            else
                skipping_ = true;
        } else {
            pending_.reserve(total);
        }
    }
    if (!oversized_ && !skipping_ && data) pending_.insert(pending_.end(), data, data + length);
    if (!(flags & CHANNEL_FLAG_LAST)) return;
    if (skipping_) {
        logging::warn(kTarget, "a clipboard message from the host was dropped",
                      logging::field("error", std::string("larger than the clipboard takes")));
    } else if (oversized_) {
        // The bytes were not kept, so a failure response is built in their place and the session
        // still gets an answer.
        if (host_) host_->clipboard_pdu(clipboard::data_response_pdu(std::nullopt));
    } else if (host_) {
        host_->clipboard_pdu(std::move(pending_));
    }
    pending_ = {};
    oversized_ = skipping_ = false;
}

bool ClipboardChannel::write(std::span<const std::uint8_t> pdu) {
    if (!open_) return false;
    // The library may send after this call returns, so it gets a copy of its own; the last
    // argument brings that copy back to open_event.
    auto* copy = new std::vector<std::uint8_t>(pdu.begin(), pdu.end());
    const UINT rc = library_->points.pVirtualChannelWriteEx(
        library_->init_handle, open_handle_, copy->data(), static_cast<ULONG>(copy->size()), copy);
    if (rc != CHANNEL_RC_OK) {
        // A refused write brings no completion event, so the copy is freed here.
        delete copy;
        logging::debug(kTarget, "clipboard channel call refused", logging::field("code", rc));
        return false;
    }
    return true;
}

}  // namespace rdp_engine::link
