#pragma once
// The engine's own audio device for the library's sound channel: the
// library runs the rdpsnd exchange and plays through this device, which
// hands every wave and volume change to the session's `SoundPlayer`. The
// channel finds the player by the token in its "dev:" argument.

#include <cstdint>
#include <memory>
#include <string>

namespace rdp_engine::audio {
class SoundPlayer;
}

namespace rdp_engine::link {

inline constexpr const char* kSoundSubsystem = "vellicast";

// Makes the player known to the device entry for as long as the returned
// handle lives; its token goes into the channel's arguments.
class SoundRegistration {
  public:
    explicit SoundRegistration(std::shared_ptr<audio::SoundPlayer> player);
    ~SoundRegistration();
    SoundRegistration(const SoundRegistration&) = delete;
    SoundRegistration& operator=(const SoundRegistration&) = delete;
    // "dev:<token>".
    std::string device_argument() const;

  private:
    std::uint64_t token_;
};

// The device entry the channel provider hands out for our subsystem
// (a PFREERDP_RDPSND_DEVICE_ENTRY).
using SoundDeviceEntry = unsigned int (*)(void* entry_points);
SoundDeviceEntry sound_device_entry();

}  // namespace rdp_engine::link
