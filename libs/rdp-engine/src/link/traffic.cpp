// Bytes a connected TCP socket has received and sent, from the kernel's
// counters: the protocol library reads and writes the socket itself. Kept
// apart because the kernel's header clashes with the C library's.

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace rdp_engine::link {

bool tcp_counters(int fd, std::uint64_t& received, std::uint64_t& sent) {
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    received = info.tcpi_bytes_received;
    sent = info.tcpi_bytes_acked;
    return true;
}

}  // namespace rdp_engine::link
