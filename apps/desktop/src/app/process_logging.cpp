/*
 * Sends Qt's messages and uncaught exceptions into the log before the process goes on or ends. The
 * Qt handler maps the message type to a log level and passes the text on. The terminate handler
 * logs the exception's text and the thread's name, flushes, then gives way to the handler it
 * replaced. The start-up flag decides what a fatal Qt message does: set, the process exits here;
 * clear, control returns to Qt.
 */
#include "logging/log.hpp"

#include "app/process_logging.hpp"

#include <QString>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string_view>

#include "logging/setup.hpp"

namespace vellicast::process_logging {

namespace {

std::atomic<bool> g_starting{false};
std::terminate_handler g_previous = nullptr;

void qt_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const auto level = static_cast<logging::Level>(level_for(type));
    const std::string text = message.trimmed().toStdString();
    const std::string_view category =
        context.category != nullptr ? std::string_view(context.category) : std::string_view();
    if (category.empty() || category == "default") {
        logging::log(level, "qt", text);
    } else {
        logging::log(level, "qt", text, logging::field("category", category));
    }
    if (type == QtFatalMsg) {
        // The flush comes first because _exit runs no destructors or exit handlers that could
        // still write out the log.
        logging::flush();
        if (g_starting.load()) ::_exit(1);
    }
}

[[noreturn]] void terminate_handler() {
    logging::error("vellicast::panic", current_exception_text(),
                   logging::field("thread", current_thread_name()));
    logging::flush();
    if (g_previous != nullptr) g_previous();
    std::abort();
}

}  // namespace

int level_for(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return static_cast<int>(logging::Level::Debug);
        case QtInfoMsg:
            return static_cast<int>(logging::Level::Info);
        case QtWarningMsg:
            return static_cast<int>(logging::Level::Warn);
        case QtCriticalMsg:
        case QtFatalMsg:
            return static_cast<int>(logging::Level::Error);
    }
    return static_cast<int>(logging::Level::Warn);
}

void install_qt_handler() {
    qInstallMessageHandler(&qt_handler);
}

void set_starting(bool starting) {
    g_starting.store(starting);
}

void install_terminate_handler() {
    std::terminate_handler previous = std::set_terminate(&terminate_handler);
    // A second install gets this very handler back from set_terminate; storing it would make
    // terminate_handler call itself without end.
    if (previous != &terminate_handler) g_previous = previous;
}

std::string current_exception_text() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "panic";
    try {
        // Rethrowing is how the type behind an exception_ptr is reached; a thrown type without a
        // text, such as an int, ends as "panic".
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text != nullptr ? std::string(text) : std::string("panic");
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return "panic";
    }
}

std::string current_thread_name() {
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "unnamed";
    }
    return name;
}

}  // namespace vellicast::process_logging
