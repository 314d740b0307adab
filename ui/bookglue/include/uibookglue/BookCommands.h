// How the program opens the windows of the address book's neighbours from the
// main window's actions, with what the central controller holds.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace ombrix {
class TCenterController;
}

namespace ombrix::ui {

class WizardDialogs;

// The user search wizard (mode 0 add friends, 1 search only); requests leave
// through the controller, the data server answers on the main loop.
void OpenUserSearch(TCenterController& controller, int mode,
                    std::function<void(int32_t)> showUserInfo, QWidget* parent);

// The import and export wizard on the logged-in user's address book; each job opens
// a connection of its own the start's checked way (TUserData::WorkerConnections).
// dialogs: the wizard's file boxes and messages; none: Qt's.
void OpenImportExport(TCenterController& controller, QWidget* parent,
                      std::shared_ptr<WizardDialogs> dialogs = nullptr);

// The language editor on fileName; true when it was closed with Apply (reload then).
bool OpenLanguageEditor(const QString& fileName, QWidget* parent);

}  // namespace ombrix::ui
