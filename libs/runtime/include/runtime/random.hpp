#pragma once
// RandomSource: where secrets, nonces and jitter come from. Production code
// takes the operating system's entropy (getentropy); tests inject a seeded,
// deterministic source through the same interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.hpp"

namespace runtime {

enum class RandomError : std::uint8_t {
    Unavailable = 0,  // the entropy source failed
};
const char* to_string(RandomError error) noexcept;

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // Fills every byte or fails; never fills part of the span on success.
    virtual Result<void, RandomError> fill(std::span<std::uint8_t> out) = 0;

    Result<std::uint64_t, RandomError> next_u64();
};

// getentropy(2), in chunks of at most 256 bytes as the call requires.
class OsRandom final : public RandomSource {
  public:
    Result<void, RandomError> fill(std::span<std::uint8_t> out) override;
};

// Deterministic bytes from a 64-bit seed (splitmix64); for tests only.
class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    Result<void, RandomError> fill(std::span<std::uint8_t> out) override;

  private:
    std::uint64_t state_;
};

// A source that always fails; for tests of the fallback paths.
class FailingRandom final : public RandomSource {
  public:
    Result<void, RandomError> fill(std::span<std::uint8_t>) override {
        return Err{RandomError::Unavailable};
    }
};

// The process-wide OS source.
RandomSource& os_random();

// `source` when one was given (a test's), else the process-wide OS source.
RandomSource& random_or_os(RandomSource* source);

}  // namespace runtime
