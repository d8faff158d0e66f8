#pragma once
// The encrypted record layer, host side: records sealed and opened with raw
// EVP AES-128-CBC and SHA-1, and the wrapped record keys of the encryption
// info.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test::apple {

// One direction of the record layer: key K1, chain starting at K2.
class HostRecords {
  public:
    HostRecords(const std::array<std::uint8_t, 16>& k1, const std::array<std::uint8_t, 16>& k2);
    ~HostRecords();
    HostRecords(HostRecords&&) noexcept;
    // Seals one record (payload at most 32,768 bytes) with zero padding.
    Bytes seal(const Bytes& payload);
    // Opens one record; none when the MAC or the framing is wrong.
    std::optional<Bytes> open(const Bytes& record);
    // Reads one record from the peer and opens it.
    std::optional<Bytes> read(Peer& peer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wrapped material for the encryption info: E = AES-128-ECB encryption of
// K1 | K2 under the wrapping key W.
std::array<std::uint8_t, 32> wrap_material(const std::array<std::uint8_t, 16>& w,
                                           const std::array<std::uint8_t, 16>& k1,
                                           const std::array<std::uint8_t, 16>& k2);

}  // namespace vnc_test::apple
