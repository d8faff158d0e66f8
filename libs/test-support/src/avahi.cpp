/*
 * Builds multicast DNS test setups out of real daemons: config files are written to a folder, then
 * a D-Bus daemon and an avahi-daemon run on them inside a network namespace. Readiness is read
 * from the avahi log, and records are announced by avahi-publish processes pointed at the same
 * private bus. The link joins two such peers over a veth pair and stops at the first step that
 * fails, leaving the reason in `failure`; test that before using either peer.
 */
#include "test_support/avahi.hpp"

#include <chrono>
#include <fstream>

namespace test_support {

namespace {

using namespace std::chrono_literals;

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // daemon is started to read it.
    std::ofstream(path) << text;
}

std::string text_of(const std::filesystem::path& log) {
    return tail_of(log, 1 << 20);
}

}  // namespace

// File names carry the host, so peers sharing a folder need different hosts: "a" gives bus-a,
// bus-a.conf and avahi-a.log. The namespace is kept by reference and must outlive the peer.
AvahiPeer::AvahiPeer(const NetNamespace& ns, const std::filesystem::path& dir,
                     const std::string& host, const std::string& interface)
    : ns_(ns), bus_(dir / ("bus-" + host)) {
    const auto bus_conf = dir / ("bus-" + host + ".conf");
    write_file(
        bus_conf,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=" +
            bus_.string() +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
            "</busconfig>\n");
    const auto avahi_conf = dir / ("avahi-" + host + ".conf");
    write_file(avahi_conf, "[server]\nhost-name=" + host +
                               "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" + interface +
                               "\nenable-dbus=yes\nratelimit-interval-usec=1000000\n"
                               "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                               "[reflector]\nenable-reflector=no\n");
    bus_log_ = dir / ("bus-" + host + ".log");
    avahi_log_ = dir / ("avahi-" + host + ".log");
    ns.start(bus_process_,
             {"dbus-daemon", "--config-file=" + bus_conf.string(), "--nofork", "--nopidfile"},
             bus_log_);
    // The socket appears once the bus listens; avahi-daemon connects to it while starting.
    eventually([&] { return std::filesystem::exists(bus_); }, kPeerStart);
    // The exec calls replace the shell, so the pid held by the process object becomes the daemon's
    // own and stop signals reach it.
    ns.start(avahi_process_,
             {"sh", "-c",
              "mount -t tmpfs tmpfs /run && exec env DBUS_SYSTEM_BUS_ADDRESS=" + address() +
                  " avahi-daemon -f " + avahi_conf.string() +
                  " --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
             avahi_log_);
}

bool AvahiPeer::wait_ready() {
    return eventually(
        [&] { return text_of(avahi_log_).find("Server startup complete") != std::string::npos; },
        kPeerStart);
}

std::string AvahiPeer::logs() const {
    return "dbus: " + text_of(bus_log_) + "\navahi: " + text_of(avahi_log_);
}

bool AvahiPeer::publish(Process& process, const std::string& name, int port,
                        const std::vector<std::string>& txt, const std::filesystem::path& log,
                        const std::string& host_name) const {
    std::vector<std::string> argv = {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address(), "avahi-publish",
                                     "-s"};
    if (!host_name.empty()) argv.insert(argv.end(), {"-H", host_name});
    // Positional arguments follow the options, TXT strings last: "Desk", 5900 and {"k=v"} end the
    // command with Desk _rfb._tcp 5900 k=v.
    argv.insert(argv.end(), {name, "_rfb._tcp", std::to_string(port)});
    argv.insert(argv.end(), txt.begin(), txt.end());
    return ns_.start(process, argv, log);
}

bool AvahiPeer::publish_address(Process& process, const std::string& host_name,
                                const std::string& address_text,
                                const std::filesystem::path& log) const {
    // -R omits the reverse record, which could otherwise collide with one already announced for
    // that address.
    return ns_.start(process,
                     {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address(), "avahi-publish", "-a", "-R",
                      host_name, address_text},
                     log);
}

AvahiLink::AvahiLink(const std::string& tag, const std::string& near_host,
                     const std::string& far_host)
    : near_interface("vc" + tag + "a"), far_interface("vc" + tag + "b") {
    near_ns = NetNamespace::create(tag + "a");
    far_ns = NetNamespace::create(tag + "b");
    if (!near_ns || !far_ns) {
        failure = "the namespaces could not be created";
        return;
    }
    bool ok = veth_pair(*near_ns, near_interface, *far_ns, far_interface);
    // The shared /24 lets the ends reach each other without added routes; "brd +" derives the
    // broadcast address 198.51.100.255.
    ok = ok && near_ns->exec({"ip", "addr", "add", std::string(kNearAddress) + "/24", "brd", "+",
                              "dev", near_interface}) == 0;
    ok = ok && far_ns->exec({"ip", "addr", "add", std::string(kFarAddress) + "/24", "brd", "+",
                             "dev", far_interface}) == 0;
    if (!ok) {
        failure = "the link between the namespaces could not be made";
        return;
    }
    scratch.emplace("avahi-" + tag);
    dir = scratch->path();
    near.emplace(*near_ns, dir, near_host, near_interface);
    far.emplace(*far_ns, dir, far_host, far_interface);
    if (!near->wait_ready() || !far->wait_ready()) {
        // The logs are copied into the message because their folder goes away with this object.
        failure = "avahi-daemon did not start: " + near->logs() + far->logs();
    }
}

AvahiLink::~AvahiLink() {
    // The daemons before their namespaces.
    far.reset();
    near.reset();
    // The scratch folder, a member, is removed after this body, when both peers are already gone.
    far_ns.reset();
    near_ns.reset();
}

}  // namespace test_support
