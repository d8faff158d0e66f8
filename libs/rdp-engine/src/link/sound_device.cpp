/*
 * Implements a playback device for FreeRDP's rdpsnd channel that passes waves and volume changes
 * on to a player. A registration files the player under a number in a process-wide table, the
 * number travels as text in the channel's arguments, and entry() turns it back into the player
 * when the library loads the device. From then on the device holds its own strong reference, so
 * ending the registration only stops later lookups. The format given to Open is kept for the waves
 * that Play delivers after it.
 */
#include "link/sound_device.hpp"

#include <freerdp/client/rdpsnd.h>
#include <freerdp/svc.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "audio/player.hpp"
#include "logging/log.hpp"

namespace rdp_engine::link {

namespace {

constexpr const char* kTarget = "rdp_engine::audio";

// The table holds weak pointers, so a listed player can still die. Numbers rise from 1 and are not
// reused, so an old argument cannot reach a newer player.
struct Registry {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::weak_ptr<audio::SoundPlayer>> players;
};
Registry& registry() {
    static Registry r;
    return r;
}

// The first argument starting with "dev:" decides. "dev:12" is read as 1, then 1 * 10 + 2 = 12;
// "dev:1x" gives null, and "dev:" gives 0, a number the table does not start with.
std::shared_ptr<audio::SoundPlayer> player_for(const ADDIN_ARGV* args) {
    if (!args) return nullptr;
    for (int i = 0; i < args->argc; ++i) {
        const std::string_view arg = args->argv[i] ? args->argv[i] : "";
        if (arg.rfind("dev:", 0) != 0) continue;
        std::uint64_t token = 0;
        for (char c : arg.substr(4)) {
            if (c < '0' || c > '9') return nullptr;
            token = token * 10 + static_cast<std::uint64_t>(c - '0');
        }
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.players.find(token);
        return found == r.players.end() ? nullptr : found->second.lock();
    }
    return nullptr;
}

audio::WaveFormat wave_format(const AUDIO_FORMAT* f) {
    if (!f) return {};
    return {f->wFormatTag,      f->nChannels,   f->nSamplesPerSec,
            f->nAvgBytesPerSec, f->nBlockAlign, f->wBitsPerSample};
}

struct Holder {
    std::shared_ptr<audio::SoundPlayer> player;
    audio::WaveFormat format;
};
// The library knows the plugin; the rest of the device follows it.
struct Device {
    // Must stay the first member: device_of() and free_device() cast the plugin's address to the
    // Device around it.
    rdpsndDevicePlugin plugin;
    Holder* holder;
};
Holder* device_of(rdpsndDevicePlugin* p) {
    return reinterpret_cast<Device*>(p)->holder;
}

BOOL format_supported(rdpsndDevicePlugin*, const AUDIO_FORMAT* format) {
    if (format)
        logging::trace(kTarget, "host sound format", logging::field("tag", format->wFormatTag),
                       logging::field("rate", format->nSamplesPerSec),
                       logging::field("channels", format->nChannels),
                       logging::field("bits", format->wBitsPerSample));
    return format && audio::SoundPlayer::offered(wave_format(format));
}

BOOL open_format(rdpsndDevicePlugin* p, const AUDIO_FORMAT* format, UINT32) {
    // The output itself opens with the first wave.
    device_of(p)->format = wave_format(format);
    return TRUE;
}

// The low half is the left channel, the high half the right: 0x8000FFFF gives 0xFFFF and 0x8000.
BOOL set_volume(rdpsndDevicePlugin* p, UINT32 value) {
    device_of(p)->player->volume(static_cast<std::uint16_t>(value & 0xFFFF),
                                 static_cast<std::uint16_t>(value >> 16));
    return TRUE;
}

UINT play(rdpsndDevicePlugin* p, const BYTE* data, size_t size) {
    Holder* d = device_of(p);
    // Null data becomes an empty wave, whatever size came with it.
    d->player->wave(d->format, {data, data ? size : 0});
    return 0;  // no playback latency
}

// The host's close leaves the output open.
void close_device(rdpsndDevicePlugin*) {}

void free_device(rdpsndDevicePlugin* p) {
    // The holder goes first, because its pointer is read from the device deleted next.
    delete device_of(p);
    delete reinterpret_cast<Device*>(p);
}

// On an error nothing has been allocated yet. On success the library has the device and gives it
// back through Free.
UINT entry(PFREERDP_RDPSND_DEVICE_ENTRY_POINTS points) {
    if (!points || !points->pRegisterRdpsndDevice) return ERROR_INVALID_PARAMETER;
    auto player = player_for(points->args);
    if (!player) {
        logging::warn(kTarget, "the sound channel has no player");
        return ERROR_INVALID_PARAMETER;
    }
    auto* d = new Device{};
    d->holder = new Holder{std::move(player), {}};
    d->plugin.FormatSupported = &format_supported;
    d->plugin.Open = &open_format;
    d->plugin.SetVolume = &set_volume;
    d->plugin.Play = &play;
    d->plugin.Close = &close_device;
    d->plugin.Free = &free_device;
    points->pRegisterRdpsndDevice(points->rdpsnd, &d->plugin);
    logging::debug(kTarget, "sound device ready");
    return CHANNEL_RC_OK;
}

}  // namespace

SoundRegistration::SoundRegistration(std::shared_ptr<audio::SoundPlayer> player) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    token_ = r.next++;
    r.players[token_] = std::move(player);
}

SoundRegistration::~SoundRegistration() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.players.erase(token_);
}

std::string SoundRegistration::device_argument() const {
    return "dev:" + std::to_string(token_);
}

SoundDeviceEntry sound_device_entry() {
    // A lambda without captures converts to the plain function pointer the library needs.
    return [](void* points) -> unsigned int {
        return entry(static_cast<PFREERDP_RDPSND_DEVICE_ENTRY_POINTS>(points));
    };
}

}  // namespace rdp_engine::link
