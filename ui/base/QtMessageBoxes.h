// The program's message boxes as Qt dialogs, titled and iconed as asked.
#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

#include "helpers/AppHelpers.h"

namespace ombrix::ui {

// Whether windows can be seen (not the off-screen or minimal platform).
bool HasScreen();
// A failure that ends the program before its window works: the box the user
// sees (an error that waits for OK). Null without a screen, where stderr is all
// there is.
std::unique_ptr<QMessageBox> StartFailureBox(const std::string& text, bool screen = HasScreen());
// Writes the failure to stderr and shows its box, if any, until it is closed.
void ReportStartFailure(const std::string& text);

class QtMessageBoxes : public IMessageBoxes {
public:
    QtMessageBoxes() = default;
    ~QtMessageBoxes() override;
    // From now on the program's boxes are these (the headless ones again at destruction).
    void Install();
    int Show(OwnerWindow owner, const std::string& text, const std::string& title,
             unsigned flags) override;

private:
    bool installed_ = false;
};

}  // namespace ombrix::ui
