#pragma once
// Network namespaces that a test creates for itself, so that broadcasts,
// multicasts and probes never leave it: a named namespace per use ("ip netns
// add"), deleted with the object; veth pairs inside; the calling thread can
// enter one for a while, and every socket and thread it creates meanwhile
// stays in that namespace.
//
// Needs root and the ip program. Use VC_REQUIRE_NETNS() in a test or a
// fixture's SetUp: a skip on a developer's machine, a failure under CI.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/peers.hpp"
#include "test_support/process.hpp"

namespace test_support {

class NetNamespace {
  public:
    // A new namespace with only its loopback interface, which is up.
    static std::optional<NetNamespace> create(const std::string& tag);

    NetNamespace(NetNamespace&& other) noexcept;
    NetNamespace& operator=(NetNamespace&& other) noexcept;
    ~NetNamespace();

    const std::string& name() const noexcept { return name_; }

    // The command line that runs `argv` inside the namespace.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;
    // Runs a program inside to its end; its exit status.
    int exec(const std::vector<std::string>& argv,
             const std::filesystem::path& log = "/dev/null") const;
    // Starts a program inside, kept running by `process`.
    bool start(Process& process, const std::vector<std::string>& argv,
               const std::filesystem::path& log) const;

    // While the returned object lives, the calling thread is in this
    // namespace; sockets and threads it creates meanwhile stay in it.
    class Entered {
      public:
        Entered(Entered&& other) noexcept;
        Entered& operator=(Entered&&) = delete;
        ~Entered() { leave(); }
        bool ok() const noexcept { return previous_ >= 0; }
        void leave();

      private:
        friend class NetNamespace;
        explicit Entered(int previous) : previous_(previous) {}
        int previous_ = -1;
    };
    Entered enter() const;

  private:
    NetNamespace() = default;
    void remove();
    std::string name_;
};

// A veth pair joining two namespaces, both ends up; IPv6 duplicate address
// detection is off on both ends so that addresses are usable at once.
bool veth_pair(const NetNamespace& a, const std::string& a_name, const NetNamespace& b,
               const std::string& b_name);

// True when this process may create network namespaces.
bool can_create_netns();

}  // namespace test_support

// Requires root and the ip program (see VC_PEER_MISSING).
#define VC_REQUIRE_NETNS()                                                                       \
    do {                                                                                         \
        VC_REQUIRE_PROGRAM("ip");                                                                \
        if (!::test_support::can_create_netns()) VC_PEER_MISSING("root for network namespaces"); \
    } while (0)
