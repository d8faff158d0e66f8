#pragma once
// The Graphics Pipeline's dynamic channel as a plug-in of the library's
// dynamic-channel client: it listens on "Microsoft::Windows::RDS::Graphics",
// hands every message to the connection's GraphicsPipeline and writes back
// what the pipeline answers. The library's own pipeline plug-in is never
// loaded. Included only by the link's FreeRDP code.

#include <freerdp/addin.h>
#include <freerdp/freerdp.h>

#include <string>

namespace rdp_codec::egfx {
struct PduError;
}  // namespace rdp_codec::egfx
namespace rdp_engine::egfx {
class GraphicsPipeline;
using rdp_codec::egfx::PduError;
}  // namespace rdp_engine::egfx

namespace rdp_engine::link {

// The dynamic channel's name in the library's list of channels to load.
inline constexpr const char* kGraphicsAddin = "vellicast-gfx";

// What the channel asks of its connection. Called on the dynamic-channel
// client's thread.
class GraphicsChannelHost {
  public:
    virtual ~GraphicsChannelHost() = default;
    // None when the connection has no compositor.
    virtual egfx::GraphicsPipeline* graphics_pipeline() = 0;
    // A message failed: the connection cannot go on.
    virtual void graphics_failed(const egfx::PduError& error) = 0;
    // A message was carried out (its tallies wait to be taken).
    virtual void graphics_processed() = 0;
};

// Defined with the link: the host of a connection's context.
GraphicsChannelHost* graphics_channel_host(rdpContext* context);

// The plug-in's entry, for the channel provider.
PVIRTUALCHANNELENTRY graphics_channel_entry();

// Writes messages to the open channel (frame acknowledgements held back
// by the compositor and released later); false when it is not open.
bool write_graphics_channel(rdpContext* context, const std::uint8_t* data, std::size_t size);

}  // namespace rdp_engine::link
