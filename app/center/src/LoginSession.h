// Everything that lives only while a user is logged in: the address book, the
// call history, the voicemail manager and the data-server worker. The
// controller makes one at each login success and destroys it at the logout,
// so nothing of one login can reach the next. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dataserver/DataServerCalls.h"
#include "history/CallHistroy.h"

namespace appdb {
class Database;
}
namespace ombrix {

class TContactMgmt;
class IContactViews;
class TVoicemailMgmt;
class TNuvPackageDecoderManager;

class TLoginSession {
public:
    struct Settings {
        std::int32_t number = 0;
        appdb::Database* connection = nullptr;  // the user's database; required
        std::function<std::string(int)> text;
        IContactViews* contactViews = nullptr;
        ICallHistoryView* historyView = nullptr;  // required
        std::string historyFile;
        std::size_t historyLimit = 15;
        HistoryLogFn log;
        // The data-server client (owned by the user data, outliving the session)
        // and how its answers reach the main loop; no worker when null.
        dataserver::TdmDataClient* dataClient = nullptr;
        dataserver::PostFn post;
    };
    // What the session's parts ask of the controller.
    struct Events {
        std::function<void(std::int32_t id, const std::string& name, const std::string& number)>
            callParty;
        std::function<void(std::int32_t id, const std::string& name, const std::string& number)>
            callContact;
        std::function<void(const std::string& number)> recordDeleted;
        std::function<void()> historyCleared;
        // A yes/no question with No as the default; true on Yes.
        std::function<bool(const std::string& question)> ask;
    };

    TLoginSession(Settings settings, Events events);
    // The worker goes first (no answer of this login is handled after it), then
    // the voicemail manager, the call history and the address book.
    ~TLoginSession();
    TLoginSession(const TLoginSession&) = delete;
    TLoginSession& operator=(const TLoginSession&) = delete;

    // Made once the messaging host has the connection; asks for the count at once.
    void StartVoicemail(
        TNuvPackageDecoderManager& decoders,
        std::function<void(std::int32_t number, std::int32_t newCount, std::int32_t oldCount)>
            notify);
    void EndVoicemail();
    // Cancels the question under way and joins the worker; no answer asked for
    // so far is handled.
    void EndDataCalls();

    std::int32_t Number() const { return settings_.number; }
    TContactMgmt& Contacts() { return *contacts_; }
    TCallHistroyCtrl& History() { return *history_; }
    TVoicemailMgmt* Voicemail() { return voicemail_.get(); }
    dataserver::TDataServerCalls* DataCalls() { return dataCalls_.get(); }
    // Data-server questions of this login not answered yet.
    std::size_t DataQuestionsPending() const { return dataPending_; }
    // True the first time only: the offline friend requests are fetched once a login.
    bool TakeOfflineRequests() {
        const bool first = !offlineRequestsDone_;
        offlineRequestsDone_ = true;
        return first;
    }

    // Counts a data-server question until its answer is handled. An answer never
    // outlives the session: the worker drops them all as it goes.
    template <typename F>
    auto Counted(F f) {
        ++dataPending_;
        return [this, f = std::move(f)](auto&&... args) {
            --dataPending_;
            f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    void Log(std::uint8_t level, const std::string& text) const {
        if (settings_.log) settings_.log(level, text);
    }

    Settings settings_;
    Events events_;
    std::unique_ptr<TContactMgmt> contacts_;
    std::unique_ptr<TCallHistroyCtrl> history_;
    std::unique_ptr<dataserver::TDataServerCalls> dataCalls_;
    std::unique_ptr<TVoicemailMgmt> voicemail_;
    std::size_t dataPending_ = 0;
    bool offlineRequestsDone_ = false;
};

}  // namespace ombrix
