#pragma once
// A private system bus and an avahi-daemon inside one network namespace of
// a test, limited to one interface, so that multicast DNS never leaves the
// namespaces the test made. The daemon gets a /run of its own (a tmpfs in
// its mount namespace) for its pid file and socket. Needs dbus-daemon,
// avahi-daemon and, to announce services, avahi-publish.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/netns.hpp"
#include "test_support/process.hpp"

namespace test_support {

class AvahiPeer {
  public:
    // Starts the bus and the daemon; `host` is the daemon's own host name
    // (host.local), files go to `dir`.
    AvahiPeer(const NetNamespace& ns, const std::filesystem::path& dir, const std::string& host,
              const std::string& interface);

    // The D-Bus address of the daemon's bus.
    std::string address() const { return "unix:path=" + bus_.string(); }
    // Until the daemon has announced its own host name (bounded).
    bool wait_ready();
    std::string logs() const;

    // avahi-publish -s [-H <host_name>] <name> _rfb._tcp <port> <txt...>,
    // kept running by `process`. Without a host name the record points at
    // the daemon's own name.
    bool publish(Process& process, const std::string& name, int port,
                 const std::vector<std::string>& txt, const std::filesystem::path& log,
                 const std::string& host_name = {}) const;
    // avahi-publish -a -R <host_name> <address>: an address record of any
    // name, as any host on a link can announce one.
    bool publish_address(Process& process, const std::string& host_name, const std::string& address,
                         const std::filesystem::path& log) const;

  private:
    const NetNamespace& ns_;
    std::filesystem::path bus_;
    std::filesystem::path bus_log_;
    std::filesystem::path avahi_log_;
    Process bus_process_;
    Process avahi_process_;
};

// Two namespaces of the test joined by a veth pair, each with its own bus
// and avahi-daemon: "near" (198.51.100.1 on vc<tag>a) and "far"
// (198.51.100.2 on vc<tag>b), addresses from the documentation range that
// exist inside the namespaces only. `failure` says what could not be made.
struct AvahiLink {
    static constexpr const char* kNearAddress = "198.51.100.1";
    static constexpr const char* kFarAddress = "198.51.100.2";

    AvahiLink(const std::string& tag, const std::string& near_host, const std::string& far_host);
    ~AvahiLink();
    AvahiLink(const AvahiLink&) = delete;
    AvahiLink& operator=(const AvahiLink&) = delete;

    std::optional<NetNamespace> near_ns;
    std::optional<NetNamespace> far_ns;
    std::string near_interface;
    std::string far_interface;
    std::optional<ScratchDir> scratch;
    std::filesystem::path dir;
    std::optional<AvahiPeer> near;
    std::optional<AvahiPeer> far;
    std::string failure;
};

}  // namespace test_support
