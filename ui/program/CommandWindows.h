// The windows of the controller's commands that only widgets have: the user
// search and import/export wizards, the language editor and the key-learning
// dialog, each opened over the main window.
#pragma once

#include "center/Dialogs.h"

namespace ombrix {
class TCenterController;
}

namespace ombrix::ui {

class MainWindow;

class QtCommandWindows : public ICommandWindows {
public:
    QtCommandWindows(TCenterController& controller, MainWindow& window)
        : controller_(controller), window_(window) {}

    void OpenUserSearch(int mode) override;
    void OpenImportExport() override;
    bool EditLanguageFile(const std::string& fileName) override;
    std::unique_ptr<IKeyLearningDialog> MakeKeyLearningDialog() override;

private:
    TCenterController& controller_;
    MainWindow& window_;
};

}  // namespace ombrix::ui
