#pragma once
// Ports for the servers a test starts on loopback.

#include <cstdint>

namespace test_support {

// A port on 127.0.0.1 that nothing listens on now (bound, then released),
// chosen below the kernel's range of ephemeral ports: a port from that range
// is soon taken again as the source port of some connection of the tests
// running beside, and a server started on it then fails with "address in
// use". Random among the candidates, so parallel tests rarely pick the same.
std::uint16_t listen_port();

}  // namespace test_support
