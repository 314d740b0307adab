/*
 * Builds the parts that belong to one login. The constructor makes the address book first, because
 * the history's add-contact callback uses it, and ties each part's callbacks to the optional
 * Events members. The voicemail manager is added later by StartVoicemail, and the data-server
 * worker exists only when a client was given. Teardown drops the pending data answers before
 * anything else, and the Counted wrappers keep dataPending_ in step with the questions still out.
 */
#include "LoginSession.h"

#include "callfacade/NuvPackageDecoderClasses.h"
#include "contacts/ContactMgmt.h"
#include "foundation/JxSysUtils.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

TLoginSession::TLoginSession(Settings settings, Events events)
    : settings_(std::move(settings)), events_(std::move(events)) {
    const std::int32_t own = settings_.number;
    contacts_ = std::make_unique<TContactMgmt>(own, *settings_.connection, settings_.text,
                                               settings_.contactViews);
    contacts_->OnCallContact = [this](std::int32_t id, const std::u16string& name,
                                      const std::string& number) {
        // When no handler is set the request is ignored; names from the address book are converted
        // from UTF-16.
        if (events_.callContact) events_.callContact(id, Utf16ToUtf8(name), number);
    };
    // Contact changes are ignored.
    contacts_->OnContactChanged = [](std::int32_t, std::int32_t) {};
    Log(jx::LOG_DEBUG, "Create Contact Manager Success.");

    history_ = std::make_unique<TCallHistroyCtrl>(*settings_.historyView, settings_.historyFile,
                                                  own, settings_.log);
    history_->SetLimit(settings_.historyLimit);
    history_->OnCall = [this](std::int32_t id, const std::string& name, const std::string& number) {
        if (events_.callParty) events_.callParty(id, name, number);
    };
    history_->OnAddContact = [this](const std::string& number) {
        contacts_->NewContact(Utf8ToUtf16(number));
    };
    history_->OnRecordDeleted = [this](const std::string& number) {
        if (events_.recordDeleted) events_.recordDeleted(number);
    };
    history_->OnCleared = [this] {
        if (events_.historyCleared) events_.historyCleared();
    };
    history_->OnAsk = [this](const std::string& question) {
        // With no ask handler the answer is No.
        return events_.ask && events_.ask(question);
    };
    Log(jx::LOG_DEBUG, "Create Call Histroy Success.");

    // Without a data client no worker is made, and DataCalls returns null.
    if (settings_.dataClient)
        dataCalls_ =
            std::make_unique<dataserver::TDataServerCalls>(*settings_.dataClient, settings_.post);
}

TLoginSession::~TLoginSession() {
    EndDataCalls();
    EndVoicemail();
    history_.reset();
    Log(jx::LOG_DEBUG, "Free Call Histroy Success.");
    contacts_.reset();
    Log(jx::LOG_DEBUG, "Free Contact Manager Success.");
}

void TLoginSession::StartVoicemail(
    TNuvPackageDecoderManager& decoders,
    std::function<void(std::int32_t number, std::int32_t newCount, std::int32_t oldCount)> notify) {
    // Log lines go through the session's Log, so they are dropped when no log function is set.
    voicemail_ = std::make_unique<TVoicemailMgmt>(
        settings_.number, decoders,
        [this](std::uint8_t level, const std::string& text) { Log(level, text); },
        [notify = std::move(notify)](TVoicemailMgmt&, std::int32_t number, std::int32_t newCount,
                                     std::int32_t oldCount) {
            if (notify) notify(number, newCount, oldCount);
        });
    Log(jx::LOG_DEBUG, "Create Voicemail Manager Success.");
    voicemail_->CheckVoicemail();
}

void TLoginSession::EndVoicemail() {
    // Returns at once when there is no manager, so the destructor can call it after an earlier
    // EndVoicemail.
    if (!voicemail_) return;
    voicemail_.reset();
    Log(jx::LOG_DEBUG, "Free Voicemail Manager Success.");
}

void TLoginSession::EndDataCalls() {
    if (!dataCalls_) return;
    // The pending answers are dropped before the worker is destroyed, so none of them is handled
    // after this point.
    dataCalls_->DropPending();
    dataCalls_.reset();
    // Dropped answers never run their Counted wrapper, so the counter is reset here rather than
    // left counting them.
    dataPending_ = 0;
    Log(jx::LOG_DEBUG, "Free Data Server Calls Success.");
}

}  // namespace ombrix
