/*
 * Opens the main window's modal dialogs: messages, confirmations, options and the sound tuning
 * wizard. Each dialog gets the main window as its owner only while that window is visible, and
 * none otherwise.
 */
#include "MainDialogs.h"

#include <QStringList>

#include "helpers/AppHelpers.h"
#include "platform/sound/Sound.h"
#include "uibase/Forms.h"
#include "uibase/QtMessageBoxes.h"
#include "uidialogs/OptionsDialog.h"
#include "uidialogs/TuneWizard.h"

namespace ombrix::ui {

QWidget* MainDialogs::Owner() const {
    // Null when there is no owner or it is hidden, so the dialogs open without a parent.
    return owner_ && owner_->isVisible() ? owner_.data() : nullptr;
}

void MainDialogs::ShowAppMessage(const std::string& text, unsigned iconFlags) {
    AppMessageDialog dlg(Owner());
    dlg.SetMessage(QString::fromStdString(AppCaption()), QString::fromStdString(text));
    dlg.SetKind(iconFlags);
    dlg.exec();
}

bool MainDialogs::Confirm(const std::string& text, unsigned iconFlags) {
    // The box is given Yes/No buttons; only Yes returns true, and any other answer gives false.
    return ShowMessageBox(Owner(), text, AppCaption(), iconFlags | kMbYesNo) == kIdYes;
}

void MainDialogs::ShowTitledMessage(const std::string& title, const std::string& text,
                                    unsigned iconFlags) {
    ShowMessageBox(Owner(), text, title, iconFlags | kMbOk);
}

bool MainDialogs::ShowOptions(bool gatewayPage) {
    TimOptions* options = cmd_.Options();
    // With no options object there is no dialog, and the result is false.
    if (!options) return false;
    return OptionsDialog::Execute(
        *options, 1, gatewayPage, [this] { cmd_.ShowKeyMapper(); }, Owner());
}

bool MainDialogs::ShowTuneWizard(std::int32_t& playback, std::int32_t& record,
                                 const std::string& soundProblem) {
    QStringList in, out;
    // Without a sound system both device lists stay empty, but the wizard is still shown.
    if (auto sound = platform::sound::soundSystem()) {
        for (const auto& d : sound->devices(platform::sound::Direction::Capture))
            in << QString::fromStdString(d.name);
        for (const auto& d : sound->devices(platform::sound::Direction::Playback))
            out << QString::fromStdString(d.name);
    }
    TuneWizard wizard(in, out, Owner());
    wizard.SetSoundProblem(QString::fromStdString(soundProblem));
    // playback and record are passed by reference to the wizard.
    return wizard.Execute(playback, record);
}

void MainDialogs::CloseAll() {
    // Closes every session form through the shared manager.
    SessionFormMgr::Instance().CloseAll();
}

}  // namespace ombrix::ui
