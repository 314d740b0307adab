// Dialling, keys, devices, volumes and the user's commands.
#include <exception>
#include <span>

#include "CallPanelController.h"
#include "DeviceHub.h"
#include "LineEventGate.h"
#include "LoginSession.h"
#include "Notices.h"
#include "ToneRouter.h"
#include "center/CenterController.h"
#include "center/TextFormat.h"
#include "cordless/WirelessPhone.h"
#include "dataserver/DataClient.h"
#include "gateway/DoubleLineGW.h"
#include "helpers/AppHelpers.h"
#include "history/CallHistroy.h"
#include "lang/LangStrings.h"
#include "mixer/PhoneMixer.h"
#include "options/AppOptions.h"
#include "phone/PhoneController.h"
#include "platform/process.h"
#include "platform/url.h"
#include "textfiles/TextFiles.h"
#include "tones/ToneSvr.h"
#include "usbglue/KeypadMapper.h"
#include "yealink/Yealink.h"

namespace ombrix {

namespace {

// Carries out the controller's user commands: it dials parties, turns phone-device keys and plug
// events into call-panel and phone actions, sends the chosen record and playback devices and
// volumes to the mixer, phone and tone server, and opens dialogs and account web pages. Most
// methods check that the owned parts they use (phone_, options_, session_, messaging_, tones_)
// exist before calling them. Voicemail numbers are recognised by a language text used as a prefix.
// The digits after that prefix are masked for display and dropped from the dialled list.
// Data-server queries go through the session's counted callbacks, or answer later on the loop with
// code 5 when no data calls exist.
std::string Text(std::int32_t id) {
    return GetLangStr(id);
}

// The compare returns nonzero when number is shorter than prefix, so a number "12" never matches a
// prefix "123"; only a full leading match counts.
bool StartsWithText(const std::string& number, const std::string& prefix) {
    // An empty or missing text is no prefix of anything.
    return !prefix.empty() && number.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- shared services ----------------------------------------------------------

void TCenterController::PlayTone(int tone) {
    toneRouter_->PlayTone(tone, State());
}

void TCenterController::KeyTone(char key) {
    toneRouter_->KeyTone(key);
}

// A number counts here when it starts with either language text 2120 or 1434; 2120 is also the
// access prefix VoicemailPrefix and VoicemailNumber use.
bool TCenterController::IsServiceNumber(const std::string& number) const {
    return StartsWithText(number, Text(2120)) || StartsWithText(number, Text(1434));
}

// Returns the length of the access text when number begins with it, else 0; for a 3-character
// access text and a 7-character number starting with it, the result is 3.
std::size_t TCenterController::VoicemailPrefix(const std::string& number) const {
    const std::string access = Text(2120);
    return StartsWithText(number, access) ? access.size() : 0;
}

// Keeps the access prefix and turns each following character into '*', so a 3-character prefix in
// a 7-character number gives the prefix plus "****"; a number without the prefix, or one that is
// only the prefix, comes back unchanged. Start installs this as the line controller's number mask.
std::string TCenterController::MaskedNumber(const std::string& number) const {
    const std::size_t n = VoicemailPrefix(number);
    if (n == 0 || number.size() == n) return number;
    return number.substr(0, n) + std::string(number.size() - n, '*');
}

// For a voicemail number only the access prefix is kept, so anything appended after it, such as
// the password VoicemailNumber may add, stays out of the list; other numbers are returned whole.
std::string TCenterController::DialledListNumber(const std::string& number) const {
    const std::size_t n = VoicemailPrefix(number);
    return n == 0 ? number : number.substr(0, n);
}

// A caller-supplied opener in settings_ takes precedence, and its false result is reported at
// once; otherwise the platform opener is given a failure callback for a failure it finds later.
void TCenterController::OpenUrl(const std::string& url, bool addLangPartner) {
    if (settings_.openUrl) {
        if (!settings_.openUrl(url, addLangPartner)) PageNotOpened(url);
        return;
    }
    // The opener ends at once when no browser is installed; its word comes
    // back to this thread through the main target.
    const platform::Handle target = mainTarget_;
    // The callback captures only the target handle and a copy of the address, not this, and posts
    // the address without its password key as the message payload; MainTargetProc turns
    // APP_MSG_PAGE_NOT_OPENED back into a PageNotOpened call.
    auto failed = [target, url] {
        const std::string shown = platform::WithoutPasswordKey(url);
        platform::PostMessage(
            target, APP_MSG_PAGE_NOT_OPENED, 0, 0,
            std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    };
    // A false return means the open failed at once, so it is reported here directly rather than
    // through the message.
    if (!OpenURL(url, addLangPartner, failed)) PageNotOpened(url);
}

void TCenterController::PageNotOpened(const std::string& url) {
    // Said in words with the address to copy; one that carries the password
    // key is shown without it.
    Dialogs().ShowAppMessage(LangFormat(2168, {platform::WithoutPasswordKey(url)}), kMbIconWarning);
}

// The program is spawned with only its path and detached; when Spawn yields nothing, nothing else
// happens.
void TCenterController::StartProgram(const std::string& path) {
    // argv only, never a shell.
    if (auto child = platform::Spawn({path})) child->Detach();
}

std::string TCenterController::WebSite() {
    // Before options exist, the platform's service host stands in for the configured web site.
    return options_ ? options_->WebSite : std::string(platform::kServiceWebHost);
}

std::string TCenterController::WebBase() {
    return platform::SiteBase(WebSite(), false);
}

void TCenterController::ApplyOem(IOemForm& form) {
    TOEMHelper oem(settings_.programFolder, {});
    oem.ApplyToForm(form);
}

// ---- dialling and call control ------------------------------------------------

bool TCenterController::Dial(const TPartyInfo& party) {
    // Without a phone controller no call can be placed; an empty number shows notice text 1070 and
    // returns false without touching devices.
    if (!phone_) return false;
    if (party.number.empty()) {
        ShowNotice(Text(1070), kNoticeProgress);
        return false;
    }
    // Each attached device overrides the ones before it.
    std::int32_t record = options_->GetRecordDevice();
    std::int32_t playback = options_->GetPlaybackDevice();
    // SetAudioDevices applies the ids as they stand after the hub's pass, so the mixer, phone and
    // tones use the same devices for this call.
    hub_->CallDevices(record, playback);
    SetAudioDevices(record, playback);
    // Stored before the call so that TCallPanelHost::LastParty returns this party.
    party_ = party;
    // Only a friend passes its id to MakeCall; a contact or any other source dials by number with
    // id 0.
    return phone_->MakeCall(party.source == kPartyFriend ? party.id : 0, party.number);
}

void TCenterController::OnCallParty(std::int32_t id, const std::string& name,
                                    const std::string& number) {
    CallView().ExpandPanel();
    // OnCallParty and OnContactCall differ only in the source tag, which decides whether Dial
    // hands the id to the phone.
    Dial(TPartyInfo{id, name, number, 0, kPartyFriend});
    View().BringToFront();
}

void TCenterController::OnContactCall(std::int32_t id, const std::string& name,
                                      const std::string& number) {
    CallView().ExpandPanel();
    Dial(TPartyInfo{id, name, number, 0, kPartyContact});
    View().BringToFront();
}

// ---- phone keys and arrivals ----------------------------------------------------

void TCenterController::DeviceKey(std::int32_t key) {
    // Keys are dropped while offline, and also before Start has made the phone controller.
    if (!phone_ || State() == psOffline) return;
    bool refused = false;
    switch (key) {
        // While dialling, '#' acts as the dial button; in any other state it is typed into the
        // number like a digit.
        case '#':
            if (State() == psDialing)
                callPanel_->ReportDialClick();
            else
                callPanel_->KeyDigit('#');
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
        case '*':
            // Digits and '*' bring the window up before being typed into the call panel.
            View().ShowWindow();
            callPanel_->KeyDigit(static_cast<char>(key));
            break;
        case '&':
            CallView().StepCalledSelection(true);
            break;
        case '(':
            CallView().StepCalledSelection(false);
            break;
        case 'P':
            // When the hub takes the pickup as an echo, the key is dropped, and this return also
            // skips the answer-mode check below.
            if (hub_->PickupIsEcho()) return;
            phone_->OffHookKey();
            View().ShowWindow();
            break;
        case 'Q':
            // The hub may hold the hangup back, given whether a call is ringing; then nothing else
            // runs. Otherwise refused records that this key turned down a ringing call.
            if (hub_->HoldBackHangup(State() == psIncoming)) return;
            refused = State() == psIncoming;
            callPanel_->HangupClick();
            if (options_->HangupAutoHide) View().HideWindow();
            break;
        case 'T':
            View().ShowWindow();
            callPanel_->ReportDialClick();
            break;
        case 'U':
            View().ShowWindow();
            callPanel_->Redial();
            break;
        case 'V':
            // On a ringing call 'V' calls AnswerCall(false) and returns; in other states it acts
            // as the call panel's clear key.
            if (State() == psIncoming) {
                phone_->AnswerCall(false);
                return;
            }
            callPanel_->ClearKey();
            break;
        default:
            break;
    }
    // Answer mode 1: any key of the phone answers a ringing call, but never
    // the key that just refused it.
    if (!refused && key != 'P' && State() == psIncoming && options_->AnswerMode == 1)
        phone_->AnswerCall(true);
}

void TCenterController::DevicePlugged(bool plugged, std::int32_t waveIn, std::int32_t waveOut) {
    if (!phone_) return;
    // Notices appear only when logged in, but the devices are switched either way.
    const bool loggedIn = State() != psOffline;
    try {
        if (plugged) {
            Log(jx::LOG_DEBUG, "USB Phone Pluged");
            if (loggedIn) ShowNotice(Text(1060), kNoticeProgress);
            // The plugged phone's ids become the option devices, so later calls and the tune
            // wizard start from them.
            options_->PlaybackDevice = waveOut;
            options_->RecordDevice = waveIn;
            SetAudioDevices(waveIn, waveOut);
        } else {
            Log(jx::LOG_DEBUG, "USB Phone Unplug");
            if (loggedIn) ShowNotice(Text(1061), kNoticeProgress);
            SetAudioDevices(-1, -1);
        }
    } catch (const std::exception& e) {
        Log(jx::LOG_ERROR, std::string("DevicePlugged: ") + e.what());
        Dialogs().ShowAppMessage(Text(1032), kMbIconError);
    }
}

// ---- sound devices and volumes ----------------------------------------------------

void TCenterController::SetAudioDevices(std::int32_t record, std::int32_t playback) {
    // Mixers come first, then the phone, then the tone server on the playback device, and volumes
    // last so they act on the devices just chosen.
    hub_->Mixer().SelectMixers(record, playback);
    if (phone_) phone_->SetDevices(record, playback);
    if (tones_) tones_->SelectDevice(playback);
    if (options_) ApplyVolumes(options_->SpeakerVolume, options_->MicrophoneVolume);
}

void TCenterController::ApplyVolumes(int /*speaker*/, int microphone) {
    // The speaker volume acts through the mixer only.
    if (phone_) phone_->SetVolumes(100, microphone);
    if (tones_) tones_->SetVolume(100);
    if (options_) hub_->Mixer().SetVolumes(options_->SpeakerVolume, options_->MicrophoneVolume);
}

void TCenterController::SpeakerTrackChanged(int position) {
    // Track positions are scaled by ten: position 7 gives volume 70.
    const int volume = position * 10;
    // mixerUpdating_ is set while the controller moves the tracks itself (ShowLoggedOut,
    // MixerChanged), so those echoes are ignored; an unchanged volume also does nothing.
    if (!options_ || mixerUpdating_ || volume == options_->SpeakerVolume) return;
    options_->SetSpeakerVolume(volume);
    ApplyVolumes(options_->SpeakerVolume, options_->MicrophoneVolume);
}

void TCenterController::MicroTrackChanged(int position) {
    const int volume = position * 10;
    if (!options_ || mixerUpdating_ || volume == options_->MicrophoneVolume) return;
    options_->SetMicrophoneVolume(volume);
    ApplyVolumes(options_->SpeakerVolume, options_->MicrophoneVolume);
}

void TCenterController::SpeakerMute(bool mute) {
    // Muting acts on the phone only; the tone volume is set back to 100 whatever mute is.
    if (phone_) phone_->MuteSpeaker(mute);
    if (tones_) tones_->SetVolume(100);
}

void TCenterController::MicroMute(bool mute) {
    if (phone_) phone_->MuteMicrophone(mute);
}

// ---- dialogs and pages ------------------------------------------------------------

void TCenterController::ShowOptions() {
    // Options open only in the listed states (offline, ready, off hook, dialling, after call); any
    // other state shows text 2002 instead.
    if (!InStates({psOffline, psReady, psOffHook, psDialing, psAfterCall})) {
        Dialogs().ShowAppMessage(Text(2002), kMbIconInformation);
        return;
    }
    // When the dialog returns false nothing is saved or refreshed.
    if (!Dialogs().ShowOptions(hub_->GatewayOpened())) return;
    if (!options_) return;  // shut down while the dialog was open
    // A failed save is told to the user before the numbers are shown again.
    SaveOptionsTellingTheUser();
    ShowNumbers();
}

void TCenterController::ShowTuneWizard() {
    if (!InStates({psOffline, psReady, psOffHook, psDialing, psAfterCall})) {
        Dialogs().ShowAppMessage(Text(2002), kMbIconInformation);
        return;
    }
    if (!options_) return;
    std::int32_t playback = options_->GetPlaybackDevice();
    std::int32_t record = options_->GetRecordDevice();
    // The wizard is told of the unusable sound found in Start through text 1087; otherwise it gets
    // an empty problem text.
    const std::string problem = soundUnusable_ ? GetLangStr(1087) : std::string();
    // The wizard may change playback and record; they are stored and applied only on a true return
    // and only if the options still exist afterwards.
    if (!Dialogs().ShowTuneWizard(playback, record, problem) || !options_) return;
    options_->PlaybackDevice = playback;
    options_->RecordDevice = record;
    SetAudioDevices(record, playback);
    // When the pelkomora settings report at least one phone, the chosen ids and that library's own
    // wave ids are logged side by side.
    if (settings_.pelkomora.AmountOfPhones && settings_.pelkomora.AmountOfPhones() > 0) {
        Log(jx::LOG_DEBUG,
            "OutID: " + std::to_string(playback) + ", InID: " + std::to_string(record));
        Log(jx::LOG_DEBUG, "OutID: " + std::to_string(settings_.pelkomora.WaveOutId()) +
                               ", InID: " + std::to_string(settings_.pelkomora.WaveInId()));
    }
}

void TCenterController::ShowContacts() {
    if (session_) session_->Contacts().ShowAddressBook();
}

void TCenterController::RefreshHistory() {
    if (session_) session_->History().Reload(true);
}

void TCenterController::OpenWebPage(const std::string& pageId) {
    if (!dataClient_) return;
    // The address carries the password key: it is opened, never logged.
    OpenUrl(platform::AccountPageUrl(WebSite(), dataClient_->Number(), dataClient_->Key(), pageId),
            true);
}

void TCenterController::OpenUserPage(std::int32_t userId) {
    // The user page address carries only the user id, not the account's password key.
    OpenUrl(platform::UserPageUrl(WebSite(), userId, "userview"), true);
}

void TCenterController::EditProfile() {
    if (options_ && options_->Account.LoggedIn) OpenWebPage("user");
}

void TCenterController::EditNameCard() {
    if (options_ && options_->Account.LoggedIn) OpenWebPage("namecard");
}

void TCenterController::SetPrimaryNumber(const std::string& number) {
    if (!options_) return;
    options_->Account.SetPrimaryNumber(number);
    SaveOptionsTellingTheUser();
    ShowNumbers();
}

void TCenterController::SetUserState(std::uint8_t state) {
    if (messaging_) messaging_->ChangeState(state, 1);
}

void TCenterController::SendAddFriendRequest(std::int32_t number) {
    // A ready messaging host and options are required; the text sent is the user's own name, or
    // the account number as text when that name is empty.
    if (!messaging_ || !messaging_->Ready() || !options_) return;
    std::u16string text = messaging_->OwnName();
    if (text.empty()) text = Utf8ToUtf16(std::to_string(options_->Account.Number));
    CallClient().AddAsFriendReq(number, text);
}

void TCenterController::AddFriend(int mode) {
    if (windows_.commandWindows) windows_.commandWindows->OpenUserSearch(mode);
}

void TCenterController::ImportExport() {
    if (windows_.commandWindows && LoggedIn()) windows_.commandWindows->OpenImportExport();
}

void TCenterController::EditLanguage() {
    const std::string file = LanguageStrings().FileName();
    if (!windows_.commandWindows || file.empty()) return;
    if (windows_.commandWindows->EditLanguageFile(file)) SetLanguage(file);
}

void TCenterController::ShowKeyMapper() {
    if (!windows_.commandWindows || !hub_->Keypad()) return;
    hub_->Keypad()->ShowSettings(
        [this] { return windows_.commandWindows->MakeKeyLearningDialog(); });
}

void TCenterController::UpdateAllFriends() {
    if (!options_ || !options_->Account.LoggedIn || !DataCalls()) return;
    // Once the server's friend tables are refreshed, the callback wrapped by Counted makes the
    // messaging host reload all friends, if it still exists.
    DataCalls()->RefreshFriendTables(session_->Counted([this] {
        if (messaging_) messaging_->RefreshFriendAll();
    }));
}

void TCenterController::QueryBalance(BalanceDone done) {
    // A null callback ends the call at once with no answer.
    if (!done) return;
    if (DataCalls()) {
        DataCalls()->GetBalance(session_->Counted(std::move(done)));
        return;
    }
    // Without data calls the answer is code 5 with zeros, posted to the loop, so in this case the
    // callback never runs inside this call.
    loop_.PostTask([done = std::move(done)] { done(5, 0, 0); });
}

void TCenterController::SearchUsers(
    dsproto::Array criteria, std::int32_t page,
    std::function<void(std::int32_t code, const dsproto::Table& rows, std::int32_t pageSize)>
        done) {
    if (!done) return;
    if (DataCalls()) {
        DataCalls()->SearchUsers(std::move(criteria), page, session_->Counted(std::move(done)));
        return;
    }
    // The same fallback as QueryBalance: code 5, an empty table and page size 0, posted to the
    // loop.
    loop_.PostTask([done = std::move(done)] { done(5, dsproto::Table{}, 0); });
}

}  // namespace ombrix
