#pragma once
// SoundPlayer: the host's sound (the rdpsnd channel) played through the
// application's audio outputs. The protocol library runs the channel's
// exchange and calls the player for every wave and volume change; the player
// offers two PCM formats, opens an output for the format the host plays,
// converts each wave's bytes to samples and hands them on. `Playing` tells
// the session which format is playing.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp_engine/audio.hpp"
#include "rdp_engine/session.hpp"

namespace rdp_engine::audio {

inline constexpr std::uint16_t kWaveFormatPcm = 1;
// TSSNDCAPS_VOLUME: the host may set the volume.
inline constexpr std::uint32_t kSoundFlags = 0x00000002;

// An MS-RDPEA AUDIO_FORMAT without its extra data.
struct WaveFormat {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_second = 0;
    std::uint32_t average_bytes_per_second = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    bool operator==(const WaveFormat&) const = default;
};

inline constexpr std::array<WaveFormat, 2> kOfferedFormats{{
    {kWaveFormatPcm, 2, 48000, 192000, 4, 16},
    {kWaveFormatPcm, 2, 44100, 176400, 4, 16},
}};

// The format being played, shared by the player and the session.
class Playing {
  public:
    std::optional<session::PcmFormat> get() const {
        std::lock_guard lock(mutex_);
        return format_;
    }
    void set(std::optional<session::PcmFormat> format) {
        std::lock_guard lock(mutex_);
        format_ = format;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<session::PcmFormat> format_;
};

class SoundPlayer {
  public:
    SoundPlayer(std::shared_ptr<AudioOutputFactory> factory, std::shared_ptr<Playing> playing);

    static std::span<const WaveFormat> formats() { return kOfferedFormats; }
    // Whether the host may play this format: one of the offered ones.
    static bool offered(const WaveFormat& format);
    // One wave of the host's sound, in the format the host announced for it.
    void wave(const WaveFormat& format, std::span<const std::uint8_t> data);
    // The host's volume PDU.
    void volume(std::uint16_t left, std::uint16_t right);
    // "SoundPlayer" with the format of the open output.
    std::string describe() const;

  private:
    // The library may call from the static and the dynamic channel's threads.
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::shared_ptr<AudioOutputFactory> factory_;
    std::shared_ptr<Playing> playing_;
    std::optional<session::PcmFormat> format_;
    std::unique_ptr<AudioOutput> output_;
    // The format whose refusal was logged: told once until the format changes.
    std::optional<session::PcmFormat> refused_;
    float left_ = 1.0f;
    float right_ = 1.0f;
};

}  // namespace rdp_engine::audio
