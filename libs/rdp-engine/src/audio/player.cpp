/*
 * Turns the host's PCM waves into samples for an application output that is opened lazily: nothing
 * opens before the first wave, and a wave in another format replaces the output. One mutex guards
 * the format, the output and the volume, and the outcome of an open goes to the session through
 * `playing_`. Volume is stored even without an output, so the next one starts with it.
 */
#include "audio/player.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace rdp_engine::audio {

namespace {
constexpr const char* kTarget = "rdp_engine::audio";
}

SoundPlayer::SoundPlayer(std::shared_ptr<AudioOutputFactory> factory,
                         std::shared_ptr<Playing> playing)
    : factory_(std::move(factory)), playing_(std::move(playing)) {}

// Byte rate and block alignment are not compared, so a format that differs from an offered one in
// those alone still matches.
bool SoundPlayer::offered(const WaveFormat& format) {
    for (const auto& f : kOfferedFormats)
        if (f.tag == format.tag && f.channels == format.channels &&
            f.samples_per_second == format.samples_per_second &&
            f.bits_per_sample == format.bits_per_sample)
            return true;
    return false;
}

void SoundPlayer::wave(const WaveFormat& format, std::span<const std::uint8_t> data) {
    if (format.tag != kWaveFormatPcm || format.bits_per_sample != 16) return;
    std::lock_guard lock(mutex_);
    const session::PcmFormat wanted{format.samples_per_second, format.channels};
    if (!output_ || format_ != wanted) {
        auto opened = factory_ ? factory_->open(wanted.sample_rate, wanted.channels) : nullptr;
        if (opened) {
            opened->set_volume(left_, right_);
            logging::info(kTarget, "host sound", logging::field("sample_rate", wanted.sample_rate),
                          logging::field("channels", wanted.channels));
            refused_.reset();
        } else if (refused_ != wanted) {
            // Every wave tries again; the refusal is told once per format.
            logging::warn(kTarget, "the host's sound has no output here",
                          logging::field("sample_rate", wanted.sample_rate),
                          logging::field("channels", wanted.channels));
            refused_ = wanted;
        }
        // The old output goes after its replacement is in place.
        std::swap(output_, opened);
        // After a refusal the swap has put null here: `format_` goes empty, and the next wave
        // enters this branch again.
        format_ = output_ ? std::optional(wanted) : std::nullopt;
        opened.reset();
        if (playing_) playing_->set(format_);
    }
    if (!output_) return;
    // An odd last byte is dropped: 5 bytes give 2 samples.
    samples_.resize(data.size() / 2);
    // Samples are little-endian: the bytes 0x00 0x80 make 0x8000, which is -32768.
    for (std::size_t i = 0; i < samples_.size(); ++i)
        samples_[i] = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    output_->play(samples_);
}

void SoundPlayer::volume(std::uint16_t left, std::uint16_t right) {
    std::lock_guard lock(mutex_);
    // Maps the full 16-bit range to 0.0 through 1.0; 65535 gives exactly 1.0.
    left_ = static_cast<float>(left) / 65535.0f;
    right_ = static_cast<float>(right) / 65535.0f;
    if (output_) output_->set_volume(left_, right_);
}

std::string SoundPlayer::describe() const {
    std::lock_guard lock(mutex_);
    if (!format_) return "SoundPlayer { playing: none }";
    return fmt::format("SoundPlayer {{ playing: {} Hz, {} channels }}", format_->sample_rate,
                       format_->channels);
}

}  // namespace rdp_engine::audio
