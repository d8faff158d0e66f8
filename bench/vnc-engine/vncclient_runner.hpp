#pragma once
// One replay round of libvncclient (the peer the replay benchmark compares
// with), kept apart: its headers define names that clash with ours.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PeerRound {
    bool ok = false;
    double cpu_seconds = 0;  // this process, from connected to the end
    std::string error;
};

// Connects libvncclient to 127.0.0.1:port with the engine's pixel format
// (32 bits, depth 24, shifts 16, 8, 0) and `encodings` (its names, such as
// "zrle"), and runs its message loop until the server ends the round. With
// `picture`, its framebuffer (BGRA rows) is copied there at the end.
PeerRound run_libvncclient(std::uint16_t port, const std::string& encodings,
                           std::vector<std::uint8_t>* picture = nullptr);

// Process CPU time (user and system) in seconds.
double process_cpu_seconds();

}  // namespace bench
