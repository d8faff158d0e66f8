#pragma once
// ClearCodec streams made by the tests and benchmarks: a writer for every
// record of the format, and an encoder that turns a picture into residual
// runs or into bands whose V-bars come from the caches where it can.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rdp_codecs_testing/codec_pictures.hpp"

namespace codec_test {

struct Bgr {
    std::uint8_t b = 0, g = 0, r = 0;
    bool operator==(const Bgr&) const = default;
};

class ClearWriter {
  public:
    std::uint8_t flags = 0;
    std::uint8_t sequence = 0;
    std::optional<std::uint16_t> glyph_index;
    bool composite = true;

    ClearWriter& run(Bgr colour, std::uint32_t length);
    ClearWriter& band(std::uint16_t x_start, std::uint16_t x_end, std::uint16_t y_start,
                      std::uint16_t y_end, Bgr background);
    ClearWriter& vbar_hit(std::uint16_t index);
    ClearWriter& short_hit(std::uint16_t index, std::uint8_t y_on);
    ClearWriter& short_miss(std::uint8_t y_on, std::span<const Bgr> pixels);
    ClearWriter& subcodec(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                          std::uint8_t codec, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> bytes() const;

    std::vector<std::uint8_t> residual, bands, subcodecs;
};

struct RlexSegment {
    std::uint8_t stop = 0, depth = 0;
    std::uint32_t run = 0;
};
std::vector<std::uint8_t> rlex_data(std::span<const Bgr> palette,
                                    std::span<const RlexSegment> segments);

// An NSCodec stream from its planes as they go on the wire.
std::vector<std::uint8_t> nscodec_data(std::span<const std::uint8_t> luma,
                                       std::span<const std::uint8_t> orange,
                                       std::span<const std::uint8_t> green,
                                       std::span<const std::uint8_t> alpha, std::uint8_t loss,
                                       std::uint8_t subsampling);
// NSCodec run-length coding of a plane (its last four bytes stay raw).
std::vector<std::uint8_t> nsc_rle(std::span<const std::uint8_t> plane);

// The whole picture as residual runs.
std::vector<std::uint8_t> clear_residual_stream(const Picture& picture);
// The picture as bands of at most 52 rows; the encoder keeps the caches
// as the decoder will hold them (starting from a cache reset), so later
// calls on the same encoder hit V-bars of earlier ones.
class ClearBandEncoder {
  public:
    ClearBandEncoder();
    ~ClearBandEncoder();
    std::vector<std::uint8_t> encode(const Picture& picture);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace codec_test
