// The host's sound: a stream of formats, waves and volume changes, taken
// from the input, played into an output that checks what it receives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/player.hpp"

namespace audio = rdp_engine::audio;

namespace {

// Drives one SoundPlayer with volume changes and waves cut from the input. The player gets its
// outputs from a factory that refuses some sample rates, and an opened output aborts on a volume
// outside 0 to 1. After a 16-bit PCM wave, the shared Playing object may report nothing, but a
// format it does report must have that wave's rate and channel count. The player lasts for the
// whole input, so a new format meets what earlier records left.
struct CheckedOutput final : audio::AudioOutput {
    std::uint16_t channels;
    explicit CheckedOutput(std::uint16_t c) : channels(c) {}
    void play(std::span<const std::int16_t>) override {}
    void set_volume(float l, float r) override {
        if (!(l >= 0.0f && l <= 1.0f && r >= 0.0f && r <= 1.0f)) std::abort();
    }
};

struct Factory final : audio::AudioOutputFactory {
    std::unique_ptr<audio::AudioOutput> open(std::uint32_t rate, std::uint16_t channels) override {
        if (rate % 3 == 0) return nullptr;  // some formats have no output
        return std::make_unique<CheckedOutput>(channels);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto playing = std::make_shared<audio::Playing>();
    audio::SoundPlayer player(std::make_shared<Factory>(), playing);
    std::span<const std::uint8_t> in(data, size);
    // Near the end of the input this returns fewer bytes than asked, or none, so callers must not
    // count on n bytes.
    auto take = [&](std::size_t n) {
        auto part = in.first(std::min(n, in.size()));
        in = in.subspan(part.size());
        return part;
    };
    while (!in.empty()) {
        const auto op = take(1)[0];
        const auto head = take(8);
        // The zeros stand in for header bytes missing when the input ends early.
        std::uint8_t h[8] = {};
        std::copy(head.begin(), head.end(), h);
        if (op & 1) {
            player.volume(static_cast<std::uint16_t>(h[0] | h[1] << 8),
                          static_cast<std::uint16_t>(h[2] | h[3] << 8));
            continue;
        }
        audio::WaveFormat f;
        f.tag = h[0] & 3;
        f.channels = h[1] & 7;
        // An even value gives a multiple of three, a rate Factory refuses; an odd one rounds down
        // to a rate it opens, as 5 gives 7.
        f.samples_per_second = static_cast<std::uint32_t>(h[2] | h[3] << 8) * 3u / 2u;
        f.bits_per_sample = h[4] & 1 ? 16 : 8;
        const auto wave = take(static_cast<std::size_t>(h[5] | (h[6] & 0x0F) << 8));
        player.wave(f, wave);
        const auto now = playing->get();
        if (now && (now->sample_rate != f.samples_per_second || now->channels != f.channels) &&
            f.tag == audio::kWaveFormatPcm && f.bits_per_sample == 16)
            std::abort();
    }
    return 0;
}
