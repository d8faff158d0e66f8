// The process: start-up, the event loop and the shutdown that follows it.
#pragma once

#include <string>

#include "runtime/result.hpp"

namespace vellicast {

// The whole program; returns the exit status (0, or 1 after a failure that
// was logged).
int main_entry(int argc, char** argv);

// Start-up, event loop and shutdown; a failure text on error.
runtime::Result<void, std::string> run(int argc, char** argv);

// Set to any value, the program quits its event loop once the window has
// shown its first frame (for the start-up tests).
inline constexpr const char* kQuitAfterStartVariable = "VELLICAST_TEST_QUIT_AFTER_START";

}  // namespace vellicast
