#pragma once
// The sound output of RDP sessions: the engine asks for an output for each
// format the host plays, and gets one PCM output on the default audio
// device, or none when that device cannot play the format.

#include <cstdint>
#include <memory>
#include <span>

#include "rdp_engine/audio.hpp"

namespace media_linux {
class PcmOutput;
}

namespace vellicast::app {

class RdpOutput final : public rdp_engine::audio::AudioOutput {
  public:
    explicit RdpOutput(std::unique_ptr<media_linux::PcmOutput> pcm);
    ~RdpOutput() override;
    RdpOutput(const RdpOutput&) = delete;
    RdpOutput& operator=(const RdpOutput&) = delete;

    void play(std::span<const std::int16_t> samples) override;
    void set_volume(float left, float right) override;

    const media_linux::PcmOutput& pcm() const { return *pcm_; }

  private:
    std::unique_ptr<media_linux::PcmOutput> pcm_;
};

// Shared by every output of one RDP session.
class RdpAudio final : public rdp_engine::audio::AudioOutputFactory {
  public:
    // `log_teardown`: each output logs its underruns when it closes (a
    // developer switch).
    explicit RdpAudio(bool log_teardown = false) : log_teardown_(log_teardown) {}
    std::unique_ptr<rdp_engine::audio::AudioOutput> open(std::uint32_t sample_rate,
                                                         std::uint16_t channels) override;

  private:
    bool log_teardown_;
};

}  // namespace vellicast::app
