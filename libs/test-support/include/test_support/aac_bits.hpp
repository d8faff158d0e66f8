// Writes AAC bitstreams by hand, most significant bit first: no ELD encoder
// exists here, so the tests that need ELD frames build them field by field.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

class AacBitWriter {
  public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1u)
                bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
            ++count_;
        }
    }
    // Section data: the codebook, then the section's length in 5-bit steps.
    void section(std::uint32_t codebook, std::uint32_t bands) {
        put(codebook, 4);
        for (; bands >= 31; bands -= 31) put(31, 5);
        put(bands, 5);
    }
    std::vector<std::uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    int count_ = 0;
};

}  // namespace test_support
