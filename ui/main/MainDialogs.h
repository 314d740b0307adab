// The modal dialogs the central controller opens (messages, questions, the
// options dialog and the tuning wizard) and the closing of session forms,
// owned by the main window while it shows.
#pragma once

#include <QPointer>
#include <QWidget>

#include "center/Dialogs.h"
#include "center/MainCommands.h"

namespace ombrix::ui {

class MainDialogs : public IDialogs, public ISessionForms {
public:
    // commands gives the options and the key mapper; owner is the window the
    // dialogs belong to while it is visible.
    MainDialogs(IMainCommands& commands, QWidget* owner) : cmd_(commands), owner_(owner) {}

    void ShowAppMessage(const std::string& text, unsigned iconFlags) override;
    bool Confirm(const std::string& text, unsigned iconFlags) override;
    void ShowTitledMessage(const std::string& title, const std::string& text,
                           unsigned iconFlags) override;
    bool ShowOptions(bool gatewayPage) override;
    bool ShowTuneWizard(std::int32_t& playback, std::int32_t& record,
                        const std::string& soundProblem) override;
    void CloseAll() override;

private:
    QWidget* Owner() const;

    IMainCommands& cmd_;
    QPointer<QWidget> owner_;
};

}  // namespace ombrix::ui
