#pragma once
// The source of audio outputs for a session's sound. Its presence in the
// configuration makes the engine attach the sound channel.

#include <cstdint>
#include <memory>
#include <span>

namespace rdp_engine::audio {

// One open output, owned by the session's sound player. Dropping it ends
// playback.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
    // One wave: signed 16-bit samples interleaved in the host's channel
    // order. Must not block for long.
    virtual void play(std::span<const std::int16_t> samples) = 0;
    // Gains of 0 to 1.
    virtual void set_volume(float left, float right) = 0;
};

// Shared and thread-safe.
class AudioOutputFactory {
  public:
    virtual ~AudioOutputFactory() = default;
    // None when no output can be opened for the format.
    virtual std::unique_ptr<AudioOutput> open(std::uint32_t sample_rate,
                                              std::uint16_t channels) = 0;
};

}  // namespace rdp_engine::audio
