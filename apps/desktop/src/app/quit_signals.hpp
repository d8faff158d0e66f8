// SIGTERM (a desktop session logging out) and SIGINT (Ctrl+C in a terminal)
// as a normal quit: the first one is handed to the UI thread, which ends the
// event loop so that the usual shutdown runs; a later one, while that
// shutdown is still going, ends the process at once.
#pragma once

#include <functional>
#include <string>

#include "runtime/result.hpp"

class QObject;

namespace vellicast::quit_signals {

// Installs the handlers of both signals. Once per process, before any thread
// starts; a signal that arrives before watch() waits for it.
runtime::Result<void, std::string> install();

// Watches for the first signal on the event loop of the calling (UI) thread:
// `on_signal` runs there once with the signal's number. The watch goes with
// `owner`. Needs the application object.
void watch(QObject* owner, std::function<void(int)> on_signal);

// "SIGTERM", "SIGINT", or the number as text.
std::string name(int signal);

}  // namespace vellicast::quit_signals
