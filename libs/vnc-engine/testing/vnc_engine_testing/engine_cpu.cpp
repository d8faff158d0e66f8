#include "vnc_engine_testing/engine_cpu.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vnc_test {

double engine_cpu_ms() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("vellicast", 0) != 0) continue;
        // The time on the processor in nanoseconds, where the kernel keeps
        // it; else user and system time in clock ticks.
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long on_cpu = 0;
        if (schedstat >> on_cpu) {
            total += static_cast<double>(on_cpu) / 1e6;
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the name in parentheses: utime and stime are the 12th
        // and 13th of them.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i == 12) utime = std::stoull(field);
            if (i == 13) stime = std::stoull(field);
        }
        total += 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
    return total;
}

}  // namespace vnc_test
