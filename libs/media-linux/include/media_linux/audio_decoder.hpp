#pragma once
// The High Performance audio leg: AAC-ELD (48 kHz, stereo, 480 samples per
// frame, one access unit per RTP payload) decoded into 16-bit PCM and played
// through a `PcmOutput`.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "apple_media/decoder.hpp"
#include "apple_media/error.hpp"
#include "media_linux/pcm_output.hpp"
#include "runtime/result.hpp"

namespace media_linux {

class EldDecoder {
  public:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::uint32_t kFrameLength = 480;
    // The stream's AudioSpecificConfig: ER AAC ELD, 48000 Hz, two channels,
    // 480 samples per frame, no resilience tools, no low-delay SBR.
    static constexpr std::uint8_t kAudioSpecificConfig[4] = {0xF8, 0xE6, 0x50, 0x00};

    // None when this FFmpeg cannot decode AAC-ELD.
    static std::unique_ptr<EldDecoder> create();
    ~EldDecoder();
    EldDecoder(const EldDecoder&) = delete;
    EldDecoder& operator=(const EldDecoder&) = delete;

    // Decodes one access unit into the interleaved samples to play: what it
    // decoded to, or 480 frames of silence when it decoded to nothing or is
    // the all-zero 4-byte unit the decoder rejects. The samples stay valid
    // until the next call.
    runtime::Result<std::span<const std::int16_t>, apple_media::MediaError> decode(
        std::span<const std::uint8_t> access_unit);

  private:
    struct Impl;
    explicit EldDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class EldAudioPlayer final : public apple_media::decoder::AudioDecoder {
  public:
    EldAudioPlayer(std::unique_ptr<EldDecoder> decoder, std::unique_ptr<PcmOutput> output);
    // The decoder goes first, then the output.
    ~EldAudioPlayer() override;
    apple_media::decoder::Status submit(std::span<const std::uint8_t> access_unit) override;
    const PcmOutput& output() const { return *output_; }

  private:
    std::unique_ptr<EldDecoder> decoder_;
    std::unique_ptr<PcmOutput> output_;
};

// The player with an output at 48000 Hz stereo; none when the decoder or the
// output cannot be made. `log_teardown` goes to the output (PcmOutput::open).
std::unique_ptr<apple_media::decoder::AudioDecoder> create_audio_decoder(bool log_teardown = false);

}  // namespace media_linux
