// One offscreen QApplication for the tests of a binary, gone before exit.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { App(); }
    void TearDown() override { app_.reset(); }
    QApplication& App() {
        if (!app_) {
            if (std::getenv("QT_QPA_PLATFORM") == nullptr)
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
            app_ = std::make_unique<QApplication>(argc_, argv_);
        }
        return *app_;
    }

private:
    int argc_ = 1;
    char name_[16] = "parlovine_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns the environment it is handed.
inline QtTestEnvironment* const gQtEnvironment =
    static_cast<QtTestEnvironment*>(::testing::AddGlobalTestEnvironment(new QtTestEnvironment));

inline QApplication& TestApp() {
    return gQtEnvironment->App();
}
