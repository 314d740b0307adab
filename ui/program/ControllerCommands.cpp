/*
 * Forwards most commands to the same-named methods of c_ and does nothing, or returns zero, an
 * empty string or null, when c_ is null. Account values are read from c_'s options. Import/export,
 * the language editor, the key-learning dialog and user search open widgets directly, with parent_
 * as their parent.
 */
#include "uiprogram/ControllerCommands.h"

#include "appdb/DbKey.h"
#include "foundation/Funbase.h"
#include "helpers/AppHelpers.h"
#include "lang/LangStrings.h"
#include "platform/process.h"
#include "uibookglue/BookCommands.h"
#include "uidialogs/KeyLearningDialog.h"

namespace ombrix::ui {

void ControllerCommands::Login(std::int32_t number, const std::string& alias, bool savePassword,
                               const std::string& password) {
    // Only the alias changes: it is converted to UTF-16. Number, password and the save flag pass
    // unchanged.
    if (c_) c_->Login(number, jx::Utf8ToUtf16(alias), savePassword, password);
}

void ControllerCommands::LoginWithSavedKey() {
    if (c_) c_->LoginWithSavedKey();
}

// Without options the default StoredLogin comes back. Otherwise number, alias (back in UTF-8) and
// password key are copied from the account.
StoredLogin ControllerCommands::StoredAccount() {
    StoredLogin s;
    if (TimOptions* o = Options()) {
        s.number = o->Account.Number;
        s.alias = jx::Utf16ToUtf8(o->Account.Alias);
        s.passwordKey = o->Account.Passwd;
    }
    return s;
}

void ControllerCommands::LoginAs() {
    if (c_) c_->LoginAs();
}
void ControllerCommands::Logout() {
    if (c_) c_->Logout();
}
void ControllerCommands::ExitApp() {
    if (c_) c_->ExitApp();
}
void ControllerCommands::KeyDigit(char key) {
    if (c_) c_->KeyDigit(key);
}
void ControllerCommands::ReportDialClick() {
    if (c_) c_->ReportDialClick();
}
void ControllerCommands::HangupClick() {
    if (c_) c_->HangupClick();
}
void ControllerCommands::ClearKey() {
    if (c_) c_->ClearKey();
}
void ControllerCommands::Redial() {
    if (c_) c_->Redial();
}
void ControllerCommands::CallVoicemail() {
    if (c_) c_->CallVoicemail();
}
void ControllerCommands::ShowContacts() {
    if (c_) c_->ShowContacts();
}
void ControllerCommands::NumberKeyPress(char key) {
    if (c_) c_->NumberKeyPress(key);
}
void ControllerCommands::SpeakerTrackChanged(int position) {
    if (c_) c_->SpeakerTrackChanged(position);
}
void ControllerCommands::MicroTrackChanged(int position) {
    if (c_) c_->MicroTrackChanged(position);
}
void ControllerCommands::SpeakerMute(bool mute) {
    if (c_) c_->SpeakerMute(mute);
}
void ControllerCommands::MicroMute(bool mute) {
    if (c_) c_->MicroMute(mute);
}
void ControllerCommands::InfoClick() {
    if (c_) c_->InfoClick();
}
void ControllerCommands::SetPrimaryNumber(const std::string& number) {
    if (c_) c_->SetPrimaryNumber(number);
}
void ControllerCommands::SetUserState(std::uint8_t state) {
    if (c_) c_->SetUserState(state);
}
std::uint8_t ControllerCommands::GetUserState() {
    // Returns 0 when c_ is null, as PhoneStateNow does.
    return c_ ? c_->GetUserState() : 0;
}
void ControllerCommands::TestCall() {
    if (c_) c_->TestCall();
}
void ControllerCommands::ShowOptions() {
    if (c_) c_->ShowOptions();
}
void ControllerCommands::ShowTuneWizard() {
    if (c_) c_->ShowTuneWizard();
}
void ControllerCommands::RefreshHistory() {
    if (c_) c_->RefreshHistory();
}
void ControllerCommands::OpenWebPage(const std::string& pageId) {
    if (c_) c_->OpenWebPage(pageId);
}
void ControllerCommands::EditProfile() {
    if (c_) c_->EditProfile();
}
void ControllerCommands::EditNameCard() {
    if (c_) c_->EditNameCard();
}
void ControllerCommands::UpdateAllFriends() {
    if (c_) c_->UpdateAllFriends();
}
void ControllerCommands::SetLanguage(const std::string& fileName) {
    if (c_) c_->SetLanguage(fileName);
}

void ControllerCommands::AddFriend(int mode) {
    // A picked user is reported through showUserInfo_.
    if (c_) OpenUserSearch(*c_, mode, showUserInfo_, parent_);
}

void ControllerCommands::ImportExport() {
    // Needs a logged-in account. An empty configDir falls back to appdb's default directory.
    if (!c_ || !LoggedIn()) return;
    OpenImportExport(*c_,
                     settings_.configDir.empty() ? appdb::defaultConfigDir() : settings_.configDir,
                     parent_);
}

void ControllerCommands::EditLanguage() {
    // With no loaded language file there is nothing to edit. When the editor returns true, the
    // same file is set again as the language.
    const std::string file = LanguageStrings().FileName();
    if (file.empty()) return;
    if (OpenLanguageEditor(QString::fromStdString(file), parent_)) SetLanguage(file);
}

std::string ControllerCommands::GetVersionString() {
    return c_ ? c_->GetVersionString() : std::string();
}

void ControllerCommands::OpenUrl(const std::string& url, bool addLangPartner) {
    OpenURL(url, addLangPartner);
}

// A failed spawn is ignored. Otherwise the child is detached rather than kept.
void ControllerCommands::StartProgram(const std::string& path) {
    // argv only, never a shell.
    if (auto child = platform::Spawn({path})) child->Detach();
}

bool ControllerCommands::LoggedIn() {
    TimOptions* o = Options();
    // A null options pointer counts as logged out.
    return o && o->Account.LoggedIn;
}

std::int32_t ControllerCommands::AccountNumber() {
    TimOptions* o = Options();
    return o ? o->Account.Number : 0;
}

std::string ControllerCommands::PrimaryNumber() {
    TimOptions* o = Options();
    return o ? o->Account.GetPrimaryNumber() : std::string();
}

std::uint8_t ControllerCommands::PhoneStateNow() {
    return c_ ? static_cast<std::uint8_t>(c_->State()) : 0;
}

void ControllerCommands::QueryBalance(BalanceDone done) {
    // When c_ is null the callback is dropped without being called.
    if (c_) c_->GetBalance(std::move(done));
}

TCallHistroyCtrl* ControllerCommands::History() {
    return c_ ? c_->History() : nullptr;
}

TimOptions* ControllerCommands::Options() {
    return c_ ? c_->Options() : nullptr;
}

void ControllerCommands::ShowKeyMapper() {
    // Needs both c_ and a keypad. The factory captures this, so it must not be used after this
    // object is gone.
    if (!c_ || !c_->Keypad()) return;
    c_->Keypad()->ShowSettings([this] { return std::make_unique<KeyLearningDialog>(parent_); });
}

void ControllerCommands::WindowShown(bool shown) {
    if (c_) c_->WindowShown(shown);
}

void ControllerCommands::ApplyOem(IOemForm& form) {
    // The second argument is empty, so the helper gets no log callback.
    TOEMHelper oem(settings_.programFolder, {});
    oem.ApplyToForm(form);
}

}  // namespace ombrix::ui
