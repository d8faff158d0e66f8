#pragma once
// Finding the external programs that peer tests start, and the one rule for a
// missing one: on a developer's machine the test skips, under CI (the CI
// variable set) it fails with the missing name, so a CI run can never report
// a peer test as passed without running it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace test_support {

// True when `program` is an executable file in one of PATH's folders.
inline bool have_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// True when the tests run under CI, where nothing may be skipped for a
// missing peer.
inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

}  // namespace test_support

// Ends the current test when a peer or tool is not available: a skip on a
// developer's machine, a failure under CI. Use inside a TEST body or a
// fixture's SetUp.
#define VC_PEER_MISSING(what)                                    \
    do {                                                         \
        if (::test_support::running_in_ci()) {                   \
            GTEST_FAIL() << "missing peer under CI: " << (what); \
        } else {                                                 \
            GTEST_SKIP() << (what) << " is not available";       \
        }                                                        \
    } while (0)

// Requires the program `name` on PATH (see VC_PEER_MISSING).
#define VC_REQUIRE_PROGRAM(name)                                        \
    do {                                                                \
        if (!::test_support::have_program(name)) VC_PEER_MISSING(name); \
    } while (0)
