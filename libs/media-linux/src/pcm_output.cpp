/*
 * Moves 16-bit samples from producers to an SDL device through a ring guarded by one mutex.
 * `PcmOutput` adds to the ring and then starts the device if it is not yet playing; SDL's thread
 * calls `refill`, which takes each buffer from the ring's `fill`. The ring does not lock by
 * itself, so its users here hold `Shared::mutex`. It is either waiting, when `fill` gives silence,
 * or started, and running dry sends it back to waiting.
 */
#include "media_linux/pcm_output.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "logging/log.hpp"

namespace media_linux {

namespace {

constexpr const char* kTarget = "media_linux::pcm_output";

std::int32_t gain_of(float value) {
    // Tested first because NaN would pass through the clamp unchanged and has no integer value.
    if (!std::isfinite(value)) return PcmRing::kUnity;
    const double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
    return static_cast<std::int32_t>(std::lround(clamped * PcmRing::kUnity));
}

std::int16_t scaled(std::int16_t sample, std::int32_t gain) {
    if (gain == PcmRing::kUnity) return sample;
    // The gain has 16 fractional bits: at 0.5 it is 32768, so a sample of 1000 gives 32768000 >>
    // 16 = 500. With gains up to kUnity the product fits in 32 bits.
    return static_cast<std::int16_t>((static_cast<std::int32_t>(sample) * gain) >> 16);
}

}  // namespace

// Sizes count samples over all channels. At 48000 Hz stereo the threshold is 5760 frames or 11520
// samples, and the capacity 23040 frames or 46080 samples. `channels_` must stay declared before
// both sizes, which are computed from it.
PcmRing::PcmRing(std::uint32_t rate, std::uint16_t channels)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      start_threshold_(static_cast<std::size_t>(channels_) *
                       (static_cast<std::uint64_t>(rate) * 120 / 1000)),
      capacity_(static_cast<std::size_t>(channels_) *
                (static_cast<std::uint64_t>(rate) * 480 / 1000)) {}

void PcmRing::note_push(Clock::time_point now) {
    // Only the first push of a waiting period sets the time; later ones do not move it, so a slow
    // trickle still starts.
    if (!started_ && !first_push_) first_push_ = now;
}

void PcmRing::trim() {
    if (samples_.size() <= capacity_) return;
    std::size_t excess = samples_.size() - capacity_;
    // Rounds up to whole frames, so the front of the ring stays on channel 0: in stereo an excess
    // of 3 would drop 4.
    excess = (excess + channels_ - 1) / channels_ * channels_;
    excess = std::min(excess, samples_.size());
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
    overflow_samples_ += excess;
}

void PcmRing::push(std::span<const std::int16_t> samples, Clock::time_point now) {
    // Integer division cuts a trailing partial frame: 7 stereo samples become 6.
    const std::size_t whole = samples.size() / channels_ * channels_;
    if (whole == 0) return;
    note_push(now);
    // More than the ring keeps: only the newest part can survive the trim.
    const std::size_t keep = std::min(whole, capacity_ + channels_);
    // With a stereo capacity of 46080, a push of 50000 samples into an empty ring keeps 46082 and
    // skips 3918; `trim` then drops 2 more, so 3920 are counted in all.
    const std::size_t skipped = (whole - keep) / channels_ * channels_;
    overflow_samples_ += skipped;
    samples_.insert(samples_.end(), samples.begin() + static_cast<std::ptrdiff_t>(skipped),
                    samples.begin() + static_cast<std::ptrdiff_t>(whole));
    trim();
}

void PcmRing::push_silence(std::uint64_t frames, Clock::time_point now) {
    note_push(now);
    // Saturating at whole frames, so that the channels stay in place.
    const std::uint64_t most_frames = std::numeric_limits<std::uint64_t>::max() / channels_;
    std::uint64_t count = std::min(frames, most_frames) * channels_;
    // Silence beyond what the ring keeps is counted, not stored.
    const std::uint64_t room = capacity_ + channels_;
    if (count > room) {
        // What is left is at most one frame over the capacity, so a very long silence pushes out
        // all the audio buffered before it.
        const std::uint64_t skipped = (count - room) / channels_ * channels_;
        overflow_samples_ += skipped;
        count -= skipped;
    }
    samples_.insert(samples_.end(), static_cast<std::size_t>(count), 0);
    trim();
}

void PcmRing::fill(std::span<std::int16_t> out, Clock::time_point now) {
    if (!started_) {
        // Either condition starts playback. The wait matters for a sound shorter than the
        // threshold, which would otherwise never be heard.
        const bool enough = samples_.size() >= start_threshold_;
        const bool waited = first_push_ && now - *first_push_ >= std::chrono::milliseconds(120);
        if (!enough && !waited) {
            std::fill(out.begin(), out.end(), std::int16_t{0});
            return;
        }
        started_ = true;
        // Cleared so that the first push after an underrun begins a new wait.
        first_push_.reset();
    }
    // Mono, and channels past the second, have no side of their own and take the louder gain.
    const std::int32_t larger = std::max(left_, right_);
    std::size_t i = 0;
    for (; i < out.size() && !samples_.empty(); ++i) {
        // Holds because the ring's front and the buffer both begin on channel 0.
        const std::size_t channel = i % channels_;
        const std::int32_t gain = channels_ == 1 ? larger
                                  : channel == 0 ? left_
                                  : channel == 1 ? right_
                                                 : larger;
        out[i] = scaled(samples_.front(), gain);
        samples_.pop_front();
    }
    if (i < out.size()) {
        // Counts once per buffer, however many samples are missing; silence while waiting is not
        // counted, nor is a buffer that takes exactly the last sample. Going back to waiting
        // rebuilds the cushion before playback resumes.
        ++underrun_buffers_;
        started_ = false;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), std::int16_t{0});
    }
}

void PcmRing::set_volume(float left, float right) {
    // Gains are applied in `fill`, so a change also affects samples already buffered.
    left_ = gain_of(left);
    right_ = gain_of(right);
}

// ---------------------------------------------------------------- output

struct PcmOutput::Shared {
    // Guards `ring` between the producers and the device's thread.
    std::mutex mutex;
    PcmRing ring;
    Shared(std::uint32_t rate, std::uint16_t channels) : ring(rate, channels) {}
};

namespace {

// On the device's thread.
void refill(void* user, Uint8* stream, int length) {
    auto* shared = static_cast<PcmOutput::Shared*>(user);
    std::span<std::int16_t> out(reinterpret_cast<std::int16_t*>(stream),
                                static_cast<std::size_t>(length) / 2);
    // The device's thread waits here while a producer holds the mutex, so work done under it must
    // stay short.
    std::lock_guard lock(shared->mutex);
    shared->ring.fill(out, PcmRing::Clock::now());
}

bool audio_ready() {
    // Tried once per process; a failure is remembered, and later opens give nothing without
    // another attempt.
    static const bool ready = [] {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
        logging::warn(kTarget, "no audio", logging::field("error", std::string(SDL_GetError())));
        return false;
    }();
    return ready;
}

}  // namespace

std::unique_ptr<PcmOutput> PcmOutput::open(std::uint32_t rate, std::uint16_t channels,
                                           bool log_teardown) {
    channels = std::max<std::uint16_t>(channels, 1);
    // A fiftieth of a second: 48000 Hz gives 960 frames, or 3840 bytes in stereo. A rate below 50
    // gives 0 and is refused, and the other limits keep the narrowing casts below exact.
    const std::uint64_t frames = rate / 50;
    const std::uint64_t bytes = frames * 2 * channels;
    if (bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max() || frames > 0xFFFF ||
        rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) || channels > 255)
        return nullptr;
    if (!audio_ready()) return nullptr;
    auto shared = std::make_unique<Shared>(rate, channels);
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = static_cast<Uint16>(frames);
    want.callback = &refill;
    // SDL keeps this raw pointer, so the block must outlive the device. It is on the heap, and its
    // address holds when ownership moves into the PcmOutput.
    want.userdata = shared.get();
    SDL_AudioSpec have{};
    // SDL converts to what the device takes; the ring always sees this format.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        logging::warn(kTarget, "the audio device did not open",
                      logging::field("error", std::string(SDL_GetError())),
                      logging::field("rate", rate), logging::field("channels", channels));
        return nullptr;
    }
    // Opened paused: the device plays silence until the first push.
    return std::unique_ptr<PcmOutput>(
        new PcmOutput(std::move(shared), device, static_cast<std::uint32_t>(bytes), log_teardown));
}

PcmOutput::PcmOutput(std::unique_ptr<Shared> shared, std::uint32_t device,
                     std::uint32_t buffer_bytes, bool log_teardown)
    : shared_(std::move(shared)),
      device_(device),
      buffer_bytes_(buffer_bytes),
      log_teardown_(log_teardown) {}

PcmOutput::~PcmOutput() {
    // No callback runs once the device is closed; the ring goes after it.
    SDL_CloseAudioDevice(device_);
    // Read after the close, so the counters are final.
    if (log_teardown_) {
        std::lock_guard lock(shared_->mutex);
        logging::debug(
            kTarget,
            "sink teardown: underrun_buffers=" + std::to_string(shared_->ring.underrun_buffers()) +
                " overflow_samples=" + std::to_string(shared_->ring.overflow_samples()));
    }
}

void PcmOutput::start() {
    if (started_) return;
    SDL_PauseAudioDevice(device_, 0);
    // Taken from the state SDL reports, so if the device did not start, the next push tries again.
    started_ = SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_PLAYING;
}

void PcmOutput::push(std::span<const std::int16_t> samples) {
    {
        // The lock ends before `start`: SDL holds its own device lock while `refill` waits for
        // this mutex, and pausing or unpausing takes that device lock, so nesting them could
        // deadlock.
        std::lock_guard lock(shared_->mutex);
        shared_->ring.push(samples, PcmRing::Clock::now());
    }
    start();
}

void PcmOutput::push_silence(std::uint64_t frames) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->ring.push_silence(frames, PcmRing::Clock::now());
    }
    start();
}

void PcmOutput::set_volume(float left, float right) {
    std::lock_guard lock(shared_->mutex);
    shared_->ring.set_volume(left, right);
}

PcmOutput::Counters PcmOutput::counters() const {
    // One lock covers all four values, so they describe the same moment.
    std::lock_guard lock(shared_->mutex);
    return {shared_->ring.underrun_buffers(), shared_->ring.overflow_samples(),
            shared_->ring.buffered(), shared_->ring.started()};
}

}  // namespace media_linux
