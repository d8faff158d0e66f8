#pragma once
// Starting the named threads of discovery. Linux keeps at most 15
// characters of a thread's name.

#include <functional>
#include <string>
#include <thread>

#include "runtime/result.hpp"

namespace bonjour_discovery {

// Starts `body` on a new thread named `name`. An exception escaping the body
// ends the thread quietly (its owner only joins it). Fails with the system's
// text when the thread cannot be created.
runtime::Result<std::thread, std::string> start_named_thread(std::string name,
                                                             std::function<void()> body);

}  // namespace bonjour_discovery
