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

// A modal message box titled and iconed by flags (kMb...); returns the button
// pressed (kId...). No owner: the active window.
int ShowMessageBox(QWidget* owner, const std::string& text, const std::string& title,
                   unsigned flags);

}  // namespace ombrix::ui
