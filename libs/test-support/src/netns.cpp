/*
 * Gives tests Linux network namespaces of their own by way of the ip tool. A new namespace gets a
 * unique name, and that name is the handle by which commands are run inside it, by which a thread
 * enters it and by which it is deleted. An empty name means that nothing is owned, which is how
 * moved-from objects stay harmless. Two namespaces can then be joined by a veth pair.
 */
#include "test_support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace test_support {

std::optional<NetNamespace> NetNamespace::create(const std::string& tag) {
    static std::atomic<int> counter{0};
    NetNamespace ns;
    // Named namespaces are shared by the whole machine: the process id separates test programs
    // running at once, the counter the calls within one. Tag "a" in process 812 gives vc-a-812-0,
    // then vc-a-812-1.
    const std::string name =
        "vc-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (run_to_end({"ip", "netns", "add", name}) != 0) return std::nullopt;
    // Stored only once the namespace exists: the return above has nothing to delete, while a
    // failure below deletes it through the destructor.
    ns.name_ = name;
    if (ns.exec({"ip", "link", "set", "lo", "up"}) != 0) return std::nullopt;
    return ns;
}

// std::exchange leaves the source surely empty, which a plain string move does not promise; its
// destructor would otherwise delete the namespace handed over here.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
    if (this != &other) {
        // The namespace held so far goes first, since overwriting its name would leave it on the
        // machine without an owner.
        remove();
        name_ = std::exchange(other.name_, {});
    }
    return *this;
}

NetNamespace::~NetNamespace() {
    remove();
}

void NetNamespace::remove() {
    if (name_.empty()) return;
    run_to_end({"ip", "netns", "del", name_});
    name_.clear();
}

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

int NetNamespace::exec(const std::vector<std::string>& argv,
                       const std::filesystem::path& log) const {
    return run_to_end(command(argv), log);
}

bool NetNamespace::start(Process& process, const std::vector<std::string>& argv,
                         const std::filesystem::path& log) const {
    return process.start(command(argv), log);
}

NetNamespace::Entered::Entered(Entered&& other) noexcept
    : previous_(std::exchange(other.previous_, -1)) {}

void NetNamespace::Entered::leave() {
    // -1 stands for nothing to return to: a failed enter, a moved-from object or an earlier leave.
    if (previous_ < 0) return;
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
    previous_ = -1;
}

NetNamespace::Entered NetNamespace::enter() const {
    // setns moves only the calling thread, so the way back is taken from thread-self; /proc/self
    // would name the main thread's namespace.
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = previous >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) {
        if (previous >= 0) ::close(previous);
        return Entered(-1);
    }
    return Entered(previous);
}

bool veth_pair(const NetNamespace& a, const std::string& a_name, const NetNamespace& b,
               const std::string& b_name) {
    // Created directly inside the two namespaces: the machine's own
    // namespace never sees the pair.
    if (run_to_end({"ip", "link", "add", a_name, "netns", a.name(), "type", "veth", "peer", "name",
                    b_name, "netns", b.name()}) != 0)
        return false;
    const std::pair<const NetNamespace*, std::string> ends[] = {{&a, a_name}, {&b, b_name}};
    for (const auto& [ns, name] : ends) {
        // Duplicate address detection is turned off before the link comes up, otherwise new IPv6
        // addresses stay tentative for a while and cannot be bound.
        if (ns->exec({"sh", "-c", "echo 0 > /proc/sys/net/ipv6/conf/" + name + "/accept_dad"}) != 0)
            return false;
        if (ns->exec({"ip", "link", "set", name, "up"}) != 0) return false;
    }
    return true;
}

bool can_create_netns() {
    return ::geteuid() == 0 && have_program("ip");
}

}  // namespace test_support
