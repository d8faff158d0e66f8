/*
 * Carries a quit signal from the handler, where few calls are allowed, to the event loop through a
 * pipe. The handler writes one byte, a socket notifier wakes on it, and the callback gets the
 * signal's number: SIGTERM arrives as 15. The flag lets only the first signal into the pipe,
 * whichever of the two it is. The pipe must exist before watch is called, or watch does nothing.
 */
#include "app/quit_signals.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace vellicast::quit_signals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The self-pipe: the handler writes the signal's number, the UI thread reads it.
int g_pipe[2] = {-1, -1};
std::atomic_flag g_requested = ATOMIC_FLAG_INIT;

extern "C" void on_quit_signal(int signal) {
    if (g_requested.test_and_set()) {
        // Asked again while the first request is being carried out: the
        // default action, which ends the process now.
        std::signal(signal, SIG_DFL);
        // The signal is blocked while its own handler runs, so the raised one takes effect on
        // return.
        std::raise(signal);
        return;
    }
    // The handler can interrupt code that is about to read errno, which write may change.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    while (::write(g_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

runtime::Result<void, std::string> install() {
    if (g_pipe[0] >= 0) return {};
    // Made before the handlers are in place, since they write to it; non-blocking, so neither the
    // write nor the read can hang.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return runtime::Err{
            fmt::format("the signal pipe could not be made: {}", std::strerror(errno))};
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return runtime::Err{fmt::format("the handler of {} could not be installed: {}",
                                            name(signal), std::strerror(errno))};
        }
    }
    return {};
}

void watch(QObject* owner, std::function<void(int)> on_signal) {
    if (g_pipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, on_signal = std::move(on_signal)] {
                         unsigned char byte = 0;
                         if (::read(g_pipe[0], &byte, 1) != 1) return;
                         // Only one request is ever written.
                         notifier->setEnabled(false);
                         on_signal(byte);
                     });
}

std::string name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return std::to_string(signal);
    }
}

}  // namespace vellicast::quit_signals
