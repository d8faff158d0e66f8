#pragma once
// One QGuiApplication on the offscreen platform for the whole test binary;
// its in-process clipboard stands in for the system's.

#include <QGuiApplication>
#include <cstdlib>

namespace clipboard_test {

inline QGuiApplication& offscreen_app() {
    static QGuiApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "clipboard-tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

}  // namespace clipboard_test
