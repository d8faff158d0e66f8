/*
 * Plays sound through PCM outputs: the factory opens one per request and wraps it in an RdpOutput,
 * which owns it and forwards samples and volume.
 */
#include "app/rdp_audio.hpp"

#include "media_linux/pcm_output.hpp"

namespace vellicast::app {

RdpOutput::RdpOutput(std::unique_ptr<media_linux::PcmOutput> pcm) : pcm_(std::move(pcm)) {}

// Defined here because the header only forward-declares PcmOutput, and unique_ptr needs the
// complete type to delete it.
RdpOutput::~RdpOutput() = default;

void RdpOutput::play(std::span<const std::int16_t> samples) {
    pcm_->push(samples);
}

void RdpOutput::set_volume(float left, float right) {
    pcm_->set_volume(left, right);
}

std::unique_ptr<rdp_engine::audio::AudioOutput> RdpAudio::open(std::uint32_t sample_rate,
                                                               std::uint16_t channels) {
    auto pcm = media_linux::PcmOutput::open(sample_rate, channels, log_teardown_);
    if (!pcm) return nullptr;
    return std::make_unique<RdpOutput>(std::move(pcm));
}

}  // namespace vellicast::app
