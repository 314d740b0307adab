/*
 * Opens the widget-only windows of the controller's commands, each with the main window as parent
 * and the controller passed through.
 */
#include "CommandWindows.h"

#include "center/CenterController.h"
#include "uibookglue/BookCommands.h"
#include "uidialogs/KeyLearningDialog.h"
#include "uimain/MainWindow.h"

namespace ombrix::ui {

void QtCommandWindows::OpenUserSearch(int mode) {
    // The callback captures this pointer, not this object, and opens the page of the user id that
    // the search picks.
    IMainCommands* commands = &controller_.Commands();
    ui::OpenUserSearch(
        controller_, mode, [commands](std::int32_t id) { commands->OpenUserPage(id); }, &window_);
}

void QtCommandWindows::OpenImportExport() {
    ui::OpenImportExport(controller_, &window_);
}

bool QtCommandWindows::EditLanguageFile(const std::string& fileName) {
    return OpenLanguageEditor(QString::fromStdString(fileName), &window_);
}

std::unique_ptr<IKeyLearningDialog> QtCommandWindows::MakeKeyLearningDialog() {
    return std::make_unique<KeyLearningDialog>(&window_);
}

}  // namespace ombrix::ui
