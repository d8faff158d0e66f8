#pragma once
// Interleaved 16-bit PCM played through an SDL audio device. Producers push
// samples whenever they have them; the device's thread pulls fixed 20 ms
// buffers. `PcmRing` sits between the two: a bounded jitter buffer that
// delays the start until 120 ms are buffered, drops the oldest audio when the
// producer runs ahead (beyond 480 ms), plays silence when it runs dry and
// applies a per-channel volume.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

namespace media_linux {

class PcmRing {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int32_t kUnity = 65536;

    PcmRing(std::uint32_t rate, std::uint16_t channels);

    // Whole frames only; a push of less than a frame does nothing.
    void push(std::span<const std::int16_t> samples, Clock::time_point now);
    void push_silence(std::uint64_t frames, Clock::time_point now);
    // Fills the whole buffer: samples once started, silence otherwise.
    void fill(std::span<std::int16_t> out, Clock::time_point now);
    // Gains of 0 to 1; a value that is not finite is unity.
    void set_volume(float left, float right);

    std::uint16_t channels() const { return channels_; }
    std::size_t start_threshold() const { return start_threshold_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t buffered() const { return samples_.size(); }
    std::int32_t left_gain() const { return left_; }
    std::int32_t right_gain() const { return right_; }
    std::uint64_t underrun_buffers() const { return underrun_buffers_; }
    std::uint64_t overflow_samples() const { return overflow_samples_; }
    bool started() const { return started_; }

  private:
    void note_push(Clock::time_point now);
    void trim();

    std::deque<std::int16_t> samples_;
    std::optional<Clock::time_point> first_push_;
    std::uint16_t channels_;
    std::size_t start_threshold_;
    std::size_t capacity_;
    std::int32_t left_ = kUnity;
    std::int32_t right_ = kUnity;
    std::uint64_t underrun_buffers_ = 0;
    std::uint64_t overflow_samples_ = 0;
    bool started_ = false;
};

// One open audio device. Created paused with silence queued; the first push
// starts it. Destroying it stops the device before the ring goes.
class PcmOutput {
  public:
    // Nothing when no device can be opened for the format. With
    // `log_teardown` the ring's underruns and overflows are logged (debug)
    // when the output closes.
    static std::unique_ptr<PcmOutput> open(std::uint32_t rate, std::uint16_t channels,
                                           bool log_teardown = false);
    ~PcmOutput();
    PcmOutput(const PcmOutput&) = delete;
    PcmOutput& operator=(const PcmOutput&) = delete;

    void push(std::span<const std::int16_t> samples);
    void push_silence(std::uint64_t frames);
    void set_volume(float left, float right);

    // The device's buffer, in bytes (20 ms).
    std::uint32_t buffer_bytes() const { return buffer_bytes_; }
    // A copy of the ring's counters, for diagnostics.
    struct Counters {
        std::uint64_t underrun_buffers = 0;
        std::uint64_t overflow_samples = 0;
        std::size_t buffered = 0;
        bool started = false;
    };
    Counters counters() const;

    struct Shared;

  private:
    PcmOutput(std::unique_ptr<Shared> shared, std::uint32_t device, std::uint32_t buffer_bytes,
              bool log_teardown);
    void start();

    std::unique_ptr<Shared> shared_;
    std::uint32_t device_;
    std::uint32_t buffer_bytes_;
    bool log_teardown_;
    bool started_ = false;
};

}  // namespace media_linux
