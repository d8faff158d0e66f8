#pragma once
// The engine's own CLIPRDR static channel: the library hands it the host's
// channel data in chunks, which it joins into whole PDUs for the session,
// and writes the session's PDUs back. The PDUs themselves are read and
// built by the session's clipboard (cliprdr/pdu.hpp), so a malformed one
// costs only that message, not the session.

#include <cstdint>
#include <span>
#include <vector>

namespace rdp_engine::link {

class ClipboardChannel;

// The link side of the channel, found through the library's context.
class ClipboardHost {
  public:
    virtual ~ClipboardHost() = default;
    // On the link's thread.
    virtual void clipboard_opened(ClipboardChannel* channel) = 0;
    virtual void clipboard_closed(ClipboardChannel* channel) = 0;
    virtual void clipboard_pdu(std::vector<std::uint8_t> pdu) = 0;
};

// How the channel finds its host from the library's context.
using ClipboardHostLookup = ClipboardHost* (*)(void* context);

class ClipboardChannel {
  public:
    // Queues one PDU for the host; false when the channel is not open.
    bool write(std::span<const std::uint8_t> pdu);

    // The library's entry for a static channel with the extended entry
    // points (a PVIRTUALCHANNELENTRYEX).
    static void* entry(ClipboardHostLookup lookup);

    // Joins the host's chunks; the whole PDU goes to the host side.
    void received(const std::uint8_t* data, std::uint32_t length, std::uint32_t total,
                  std::uint32_t flags);

    struct Library;
    explicit ClipboardChannel(Library* library) : library_(library) {}
    ~ClipboardChannel();

    Library* library_;
    ClipboardHost* host_ = nullptr;
    std::uint32_t open_handle_ = 0;
    bool open_ = false;
    std::vector<std::uint8_t> pending_;
    // The PDU being joined is an answer too large to keep.
    bool oversized_ = false;
    bool skipping_ = false;
};

}  // namespace rdp_engine::link
