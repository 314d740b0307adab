// Modal dialogs and forms the central controller opens. The Qt windows
// implement these; tests use recording stand-ins. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "helpers/AppHelpers.h"

namespace ombrix {

class IKeyLearningDialog;

class IDialogs {
public:
    virtual ~IDialogs() = default;

    // Modal message with the icon of its kind (kMbIconInformation, kMbIconWarning,
    // kMbIconError); information closes by itself after 5 s, the others wait.
    virtual void ShowAppMessage(const std::string& text, unsigned iconFlags) = 0;
    // Modal message titled as given, waiting for OK; by default the app message.
    virtual void ShowTitledMessage(const std::string& title, const std::string& text,
                                   unsigned iconFlags) {
        (void)title;
        ShowAppMessage(text, iconFlags);
    }
    // Yes/No question; iconFlags are extra message-box flags (kMbIcon...). True on Yes.
    virtual bool Confirm(const std::string& text, unsigned iconFlags) = 0;
    // The options dialog, opened on its second page; the gateway page only
    // when a gateway is attached. True on OK (the options then hold the choices).
    virtual bool ShowOptions(bool gatewayPage) = 0;
    // The audio tuning wizard, starting from the given devices; on OK they hold
    // the chosen ones. soundProblem, when not empty, says why calls stay silent.
    virtual bool ShowTuneWizard(std::int32_t& playback, std::int32_t& record,
                                const std::string& soundProblem) = 0;
    // A file of the user's that is damaged or cannot be opened (kept as it is):
    // text names it and what to do. Stays until the user closes it; the window
    // may show it in a place of its own. By default a message titled
    // "<caption> - <file name>".
    virtual void ShowFileProblem(const std::string& fileName, const std::string& text) {
        ShowTitledMessage(AppCaption() + " - " + fileName, text, kMbIconError);
    }
};

// The windows of the user's commands that only the program's widgets have.
class ICommandWindows {
public:
    virtual ~ICommandWindows() = default;
    // The user search wizard: mode 0 adds friends, 1 only searches.
    virtual void OpenUserSearch(int mode) = 0;
    // The contact import and export wizard on the logged-in user's address book.
    virtual void OpenImportExport() = 0;
    // The language editor on fileName; true when it was closed with Apply.
    virtual bool EditLanguageFile(const std::string& fileName) = 0;
    // The dialog the keypad mapper learns the phone's keys with.
    virtual std::unique_ptr<IKeyLearningDialog> MakeKeyLearningDialog() = 0;
};

// The open chat-session forms.
class ISessionForms {
public:
    virtual ~ISessionForms() = default;
    virtual void CloseAll() = 0;
};

}  // namespace ombrix
