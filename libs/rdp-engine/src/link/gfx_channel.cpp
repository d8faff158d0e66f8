// The Graphics Pipeline's dynamic channel over the library's plug-in
// interface: one plug-in per connection, one listener, one channel.

#include "link/gfx_channel.hpp"

#include <freerdp/dvc.h>
#include <winpr/stream.h>

#include <cstring>
#include <mutex>

#include "egfx/pipeline.hpp"
#include "logging/log.hpp"

namespace rdp_engine::link {

namespace {

// Bridges the library's dynamic-channel callbacks to a connection's graphics pipeline. The entry
// function makes a plug-in, whose initialization creates a listener, and the listener makes a
// callback object for a new channel. Incoming data goes from that object to the pipeline found
// through the connection's context, and the answers go back on the same channel. Writes from
// elsewhere find the plug-in in a shared registry, so two locks guard against teardown: the
// registry's first, then the plug-in's own.
constexpr const char* kTarget = "rdp_engine::egfx";

struct Plugin;

// The interface must stay the first member, because the callbacks cast its pointer back to the
// whole struct; the other two structs rely on the same layout.
struct ChannelCallback {
    IWTSVirtualChannelCallback iface{};
    Plugin* plugin = nullptr;
    IWTSVirtualChannel* channel = nullptr;
};

struct ListenerCallback {
    IWTSListenerCallback iface{};
    Plugin* plugin = nullptr;
};

struct Plugin {
    IWTSPlugin iface{};
    ListenerCallback listener_callback;
    IWTSListener* listener = nullptr;
    IWTSVirtualChannelManager* manager = nullptr;
    rdpContext* context = nullptr;
    std::mutex mutex;
    // Guarded by the mutex above and not owned: null before a channel opens and again once that
    // channel closes.
    ChannelCallback* open = nullptr;
};

// The plug-ins of the connections that run now, by context, for writes
// from outside the channel's callbacks.
std::mutex registry_mutex;
std::vector<Plugin*> registry;

// The caller must hold the registry lock, and keep it for as long as it uses the result.
Plugin* plugin_of(rdpContext* context) {
    for (Plugin* p : registry) {
        if (p->context == context) return p;
    }
    return nullptr;
}

UINT write(IWTSVirtualChannel* channel, const std::uint8_t* data, std::size_t size) {
    return channel->Write(channel, static_cast<ULONG>(size), data, nullptr);
}

UINT on_data(IWTSVirtualChannelCallback* iface, wStream* data) {
    auto* cb = reinterpret_cast<ChannelCallback*>(iface);
    GraphicsChannelHost* host = graphics_channel_host(cb->plugin->context);
    egfx::GraphicsPipeline* pipeline = host ? host->graphics_pipeline() : nullptr;
    // Without a host or a pipeline the message is dropped and still reported as handled.
    if (!pipeline) return CHANNEL_RC_OK;
    const std::span<const std::uint8_t> payload(Stream_Pointer(data),
                                                Stream_GetRemainingLength(data));
    auto answers = pipeline->process(cb->plugin->manager->GetChannelId(cb->channel), payload);
    if (!answers) {
        logging::warn(kTarget, "graphics pipeline message failed",
                      logging::field("error", answers.error().text()));
        // The failure reaches the connection through the host, not through the status returned to
        // the library.
        host->graphics_failed(answers.error());
        return CHANNEL_RC_OK;
    }
    // A failed write doesn't stop the loop: if the second of three answers fails, the third is
    // still tried and the host is still told that the message was processed.
    for (const auto& message : *answers) {
        if (const UINT rc = write(cb->channel, message.data(), message.size());
            rc != CHANNEL_RC_OK) {
            logging::warn(kTarget, "a graphics pipeline answer was not sent",
                          logging::field("status", rc));
        }
    }
    host->graphics_processed();
    return CHANNEL_RC_OK;
}

UINT on_open(IWTSVirtualChannelCallback* iface) {
    auto* cb = reinterpret_cast<ChannelCallback*>(iface);
    GraphicsChannelHost* host = graphics_channel_host(cb->plugin->context);
    egfx::GraphicsPipeline* pipeline = host ? host->graphics_pipeline() : nullptr;
    if (!pipeline) return CHANNEL_RC_OK;
    {
        // The lock covers only the pointer, so it is free again before the opening messages are
        // written.
        std::lock_guard lock(cb->plugin->mutex);
        cb->plugin->open = cb;
    }
    for (const auto& message : pipeline->start(cb->plugin->manager->GetChannelId(cb->channel))) {
        write(cb->channel, message.data(), message.size());
    }
    return CHANNEL_RC_OK;
}

UINT on_close(IWTSVirtualChannelCallback* iface) {
    auto* cb = reinterpret_cast<ChannelCallback*>(iface);
    {
        std::lock_guard lock(cb->plugin->mutex);
        // Clears the pointer only if it still refers to this channel, and does so before the
        // delete below, so that an outside writer can't reach a freed callback.
        if (cb->plugin->open == cb) cb->plugin->open = nullptr;
    }
    GraphicsChannelHost* host = graphics_channel_host(cb->plugin->context);
    if (egfx::GraphicsPipeline* pipeline = host ? host->graphics_pipeline() : nullptr)
        pipeline->close(0);
    delete cb;
    return CHANNEL_RC_OK;
}

UINT on_new_channel(IWTSListenerCallback* iface, IWTSVirtualChannel* channel, BYTE*, BOOL* accept,
                    IWTSVirtualChannelCallback** callback) {
    auto* listener = reinterpret_cast<ListenerCallback*>(iface);
    // Owned by the channel from here on and freed in its close callback.
    auto* cb = new ChannelCallback();
    cb->iface.OnDataReceived = on_data;
    cb->iface.OnOpen = on_open;
    cb->iface.OnClose = on_close;
    cb->plugin = listener->plugin;
    cb->channel = channel;
    *accept = TRUE;
    *callback = &cb->iface;
    return CHANNEL_RC_OK;
}

UINT initialize(IWTSPlugin* iface, IWTSVirtualChannelManager* manager) {
    auto* plugin = reinterpret_cast<Plugin*>(iface);
    plugin->manager = manager;
    plugin->listener_callback.iface.OnNewChannelConnection = on_new_channel;
    plugin->listener_callback.plugin = plugin;
    // The listener callback is part of the plug-in, so its address stays valid until the plug-in
    // is deleted.
    return manager->CreateListener(manager, egfx::kChannelName, 0, &plugin->listener_callback.iface,
                                   &plugin->listener);
}

UINT terminated(IWTSPlugin* iface) {
    auto* plugin = reinterpret_cast<Plugin*>(iface);
    {
        // Leaving the registry comes first: an outside write holds this lock throughout, so this
        // waits for it to end, and later writes no longer find the plug-in.
        std::lock_guard lock(registry_mutex);
        std::erase(registry, plugin);
    }
    // Either pointer is still null if initialization never ran or gave no listener.
    if (plugin->manager && plugin->listener)
        plugin->manager->DestroyListener(plugin->manager, plugin->listener);
    delete plugin;
    return CHANNEL_RC_OK;
}

UINT entry(IDRDYNVC_ENTRY_POINTS* points) {
    auto* settings = static_cast<rdpSettings*>(points->GetRdpSettings(points));
    auto* instance = settings ? static_cast<freerdp*>(settings->instance) : nullptr;
    if (!instance || !instance->context) return ERROR_INTERNAL_ERROR;
    auto* plugin = new Plugin();
    plugin->iface.Initialize = initialize;
    plugin->iface.Terminated = terminated;
    plugin->context = instance->context;
    {
        std::lock_guard lock(registry_mutex);
        registry.push_back(plugin);
    }
    // The plug-in is already in the registry here, so a refusal must take it out again before
    // deleting it.
    const UINT rc = points->RegisterPlugin(points, kGraphicsAddin, &plugin->iface);
    if (rc != CHANNEL_RC_OK) {
        std::lock_guard lock(registry_mutex);
        std::erase(registry, plugin);
        delete plugin;
    }
    return rc;
}

}  // namespace

PVIRTUALCHANNELENTRY graphics_channel_entry() {
    // The cast only fits the provider's generic pointer type; the function must still be called
    // with the dynamic-channel entry points.
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(&entry);
}

bool write_graphics_channel(rdpContext* context, const std::uint8_t* data, std::size_t size) {
    // Held until the write returns, which keeps the plug-in alive; the second lock does the same
    // for the open channel's callback.
    std::lock_guard registry_lock(registry_mutex);
    Plugin* plugin = plugin_of(context);
    if (!plugin) return false;
    std::lock_guard lock(plugin->mutex);
    if (!plugin->open) return false;
    return write(plugin->open->channel, data, size) == CHANNEL_RC_OK;
}

}  // namespace rdp_engine::link
