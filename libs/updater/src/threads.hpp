#pragma once
// The update threads. They are not waited for while the program runs; when
// the process exits, the ones still running are stopped (a transfer aborts)
// and joined before the rest of the process is torn down under them.

#include <functional>
#include <string>

#include "runtime/result.hpp"

namespace updater::threads {

// Starts `work` on a new thread named "vellicast-upd".
runtime::Result<void, std::string> start(std::function<void()> work);
// True once the process is exiting: transfers give up.
bool stopping();

}  // namespace updater::threads
