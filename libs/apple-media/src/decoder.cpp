// The presented queue and the PPS id reader.

#include "apple_media/decoder.hpp"

namespace apple_media::decoder {

// A full queue gives up its oldest entry, so a consumer that stops draining costs old units rather
// than memory.
void PresentedQueue::push(std::uint8_t tile, std::uint16_t donl) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back({tile, donl});
}

// Appends behind what out already holds; copying and clearing under one lock means no unit is lost
// or handed out twice.
void PresentedQueue::drain_into(std::vector<PresentedUnit>& out) {
    std::lock_guard lock(mutex_);
    out.insert(out.end(), queue_.begin(), queue_.end());
    queue_.clear();
}

// Decodes the Exp-Golomb number after the two-byte NAL header, or gives nothing if it is cut off.
// Bits 00101 have two leading zeros and the suffix 01, giving (4 - 1) + 1 = 4.
std::optional<std::uint64_t> pps_id(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3) return std::nullopt;
    std::uint8_t bytes[8];
    std::size_t n = 0;
    unsigned zeros = 0;
    for (std::size_t i = 2; i < nal.size() && n < sizeof bytes; ++i) {
        const std::uint8_t b = nal[i];
        // After two zero bytes a 03 is an emulation-prevention byte and not data, so it is dropped
        // before any bits are counted.
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        bytes[n++] = b;
    }
    const std::size_t bits = n * 8;
    std::size_t pos = 0;
    auto bit = [&](std::size_t at) { return (bytes[at / 8] >> (7 - at % 8)) & 1u; };
    unsigned leading = 0;
    while (pos < bits && bit(pos) == 0) {
        if (++leading > 32) return std::nullopt;
        ++pos;
    }
    if (pos >= bits) return std::nullopt;
    ++pos;
    if (pos + leading > bits) return std::nullopt;
    std::uint64_t suffix = 0;
    for (unsigned i = 0; i < leading; ++i) suffix = (suffix << 1) | bit(pos++);
    return ((std::uint64_t{1} << leading) - 1) + suffix;
}

}  // namespace apple_media::decoder
