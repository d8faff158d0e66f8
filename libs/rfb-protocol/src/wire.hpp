/*
 * Converts between integers and big-endian bytes by shifting single bytes, so neither host byte
 * order nor pointer alignment matters. The 64-bit helpers combine two 32-bit ones, high half
 * first, and the floating-point writers hand their bit pattern to the integer writers.
 */
#pragma once
// Big-endian reads and writes on raw byte pointers. Callers check lengths
// before reading; these helpers never do.

#include <cstdint>
#include <cstring>

namespace rfb_protocol::wire {

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t be32(const std::uint8_t* p) {
    // The bytes are widened to unsigned before shifting; a plain uint8_t would promote to signed
    // int, where a top byte of 0x80 or more reaches the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}
inline void put_f64(std::uint8_t* p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put64(p, bits);
}
inline void put_f32(std::uint8_t* p, float v) {
    std::uint32_t bits;
    // Copies the representation instead of converting the value: 1.0f becomes 3F 80 00 00, not the
    // integer 1.
    std::memcpy(&bits, &v, sizeof bits);
    put32(p, bits);
}

}  // namespace rfb_protocol::wire
