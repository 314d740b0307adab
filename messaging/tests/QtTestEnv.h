// One offscreen QApplication for the tests of a binary.
#pragma once

#include <QApplication>
#include <cstdlib>

inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "parlovine_tests";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(argc, argv);
    return app;
}
