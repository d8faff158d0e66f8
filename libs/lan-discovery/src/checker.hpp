#pragma once
// Remote Desktop port checks: a TCP connection to port 3389 with a time
// limit of one second, run as tasks on the async runtime. Each result goes
// to the worker through a queue; dropping the checker aborts what still runs.

#include <memory>
#include <vector>

#include "bonjour_discovery/backend.hpp"
#include "bonjour_discovery/records.hpp"

namespace runtime {
class Runtime;
}

namespace lan_discovery {

struct Check {
    bonjour_discovery::IpAddress address;
    bool open = false;  // the connection succeeded in time
};

using CheckQueue = bonjour_discovery::EventQueue<Check>;

class Checker {
  public:
    Checker(runtime::Runtime& runtime, CheckQueue::Sender results);
    ~Checker();
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // Forgets the finished checks, then starts one for `address` (IPv4).
    void check(const bonjour_discovery::IpAddress& address);

    struct Task;

  private:
    runtime::Runtime& runtime_;
    CheckQueue::Sender results_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace lan_discovery
