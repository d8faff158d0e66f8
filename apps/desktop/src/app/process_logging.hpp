// The process's own logging set-up: Qt's messages into the logging facade and
// a terminate handler that logs before the default report.
#pragma once

#include <QtGlobal>

#include <string>

namespace vellicast::process_logging {

// Routes qDebug/qInfo/qWarning/qCritical/qFatal into the facade (target
// "qt", the category as a field).
void install_qt_handler();
// The facade's level for a Qt message type.
int level_for(QtMsgType type);  // logging::Level as its number

// While start-up runs, a fatal Qt message (no display, no platform plugin)
// ends the process with status 1 after it was logged, like any other
// start-up failure; afterwards Qt's own abort applies.
void set_starting(bool starting);

// Logs an uncaught exception or std::terminate (target "vellicast::panic")
// with the thread's name, then calls the handler that was in place before.
void install_terminate_handler();
// The message for the exception being handled ("panic" without one).
std::string current_exception_text();
// The calling thread's name, "unnamed" without one.
std::string current_thread_name();

}  // namespace vellicast::process_logging
