#pragma once
// A most-significant-bit-first reader over host data for the entropy
// decoders. Reads past the end give zero bits, so a decoder never needs a
// length check inside a code word; `exhausted` tells when every real bit
// has been taken.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace rdp_codec::remotefx {

class BitReader {
  public:
    BitReader() = default;
    explicit BitReader(std::span<const std::uint8_t> data)
        : next_(data.data()),
          end_(data.data() + data.size()),
          total_(static_cast<std::uint64_t>(data.size()) * 8) {}

    bool exhausted() const { return consumed_ >= total_; }

    // The next `n` bits (0 .. 32) without taking them.
    std::uint32_t peek(unsigned n) {
        if (n == 0) return 0;
        if (valid_ < n) refill();
        return static_cast<std::uint32_t>(window_ >> (64 - n));
    }
    void skip(unsigned n) {
        if (valid_ < n) refill();
        window_ = n >= 64 ? 0 : window_ << n;
        valid_ -= n;
        consumed_ += n;
    }
    std::uint32_t read(unsigned n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool bit() { return read(1) != 0; }

    // How many 0 bits (or 1 bits) come next, counting at most what the
    // window holds after a refill (57 bits or more); the bits stay unread.
    unsigned zeros() {
        if (valid_ < 57) refill();
        const unsigned z = window_ == 0 ? 64u : static_cast<unsigned>(std::countl_zero(window_));
        return z < valid_ ? z : valid_;
    }
    unsigned ones() {
        if (valid_ < 57) refill();
        const unsigned z = static_cast<unsigned>(std::countl_one(window_));
        return z < valid_ ? z : valid_;
    }

  private:
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, next_, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            window_ |= w >> valid_;
            const unsigned take = (63 - valid_) >> 3;
            next_ += take;
            valid_ += take * 8;
            return;
        }
        while (valid_ <= 56) {
            const std::uint64_t b = next_ < end_ ? *next_++ : 0;
            window_ |= b << (56 - valid_);
            valid_ += 8;
        }
    }

    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t window_ = 0;  // the next bits, most significant first
    unsigned valid_ = 0;        // bits of `window_` that are loaded
    std::uint64_t consumed_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace rdp_codec::remotefx
