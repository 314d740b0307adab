// The controller's side of the messaging host: what it asks of the messaging
// library and what it hears back. The real host wraps the library; without
// it NullMessagingHost stands in and every call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/JxSysUtils.h"

namespace appdb {
class Database;
}

namespace ombrix {

// Handlers the controller binds; each fires only when set. Main thread.
struct MessagingHostEvents {
    std::function<void(std::int32_t value)> OnHangup;
    std::function<void(std::int32_t friendId, const std::u16string& name,
                       const std::string& number)>
        OnCallFriend;
    std::function<void(std::int32_t userId)> OnShowUserInfo;
    std::function<void(std::uint8_t state)> OnStateChanged;
    std::function<void(std::int32_t friendId, std::int32_t groupId, std::uint8_t flag)>
        OnFriendAdded;
    std::function<void(std::int32_t& groupId, const std::u16string& caption)> OnGroupCreated;
    std::function<void(std::int32_t friendId, std::int32_t groupId, const std::u16string& name)>
        OnFriendMoved;
    std::function<void(std::int32_t friendId)> OnFriendRemoved;
    std::function<void(std::int32_t groupId)> OnGroupDeleted;
    std::function<void(std::int32_t groupId, const std::u16string& caption)> OnGroupRenamed;
    std::function<void()> OnNewFriend;
};

// What the library gets at each login.
struct MessagingLogin {
    appdb::Database* connection = nullptr;  // the user database
    std::string passwordKey;                // 32 hex digits; never logged
    std::string userFolder;                 // the user's data folder, trailing '/'
    std::string webSite;                    // the "Web Site" setting, host[:port]
};

class IMessagingHost {
public:
    virtual ~IMessagingHost() = default;

    virtual void SetEvents(MessagingHostEvents events) = 0;

    // Ready from SetConnection (login) to SetNotReady (logout); forwarding
    // happens only while ready.
    virtual bool Ready() const = 0;
    virtual void SetConnection(const MessagingLogin& login) = 0;
    virtual void SetNotReady() = 0;

    // False when the library refuses the logout.
    virtual bool BeforeLogout(bool force) = 0;
    // Any thread: the library copies the record before it returns.
    virtual void PutDoEvent(std::int32_t eventType, const void* data, std::int32_t len) = 0;
    // Any thread: a received chat message (event 51's record) and the call client's
    // receipt of it. True when the library took it: it then names the receipt once to the
    // call client, stored or not. False: nobody will.
    virtual bool PutChatMessage(const void* data, std::int32_t len, std::uint32_t receipt) = 0;
    virtual void ChangeState(std::uint8_t state, std::uint8_t flag) = 0;
    virtual void RefreshFriendAll() = 0;
    // A friend's record in the user database changed (its name became known).
    virtual void FriendInfoChanged(std::int32_t /*friendId*/) {}
    virtual void SendTextSettings() = 0;
    virtual void SetOwnName(const std::u16string& name) = 0;
    virtual const std::u16string& OwnName() const = 0;
    virtual void SetDenyAddFriendReq(std::uint8_t value) = 0;
    virtual void SetTreeColor(std::uint32_t color) = 0;
    // The own presence the library last reported (0 when none).
    virtual std::uint8_t OwnState() const = 0;
};

// Makes the host at start; log is the controller's LogFmt.
using MessagingHostFactory = std::function<std::unique_ptr<IMessagingHost>(jx::TLogMethod log)>;

// Messaging without the library: every call does nothing, logouts are allowed.
class NullMessagingHost : public IMessagingHost {
public:
    void SetEvents(MessagingHostEvents) override {}
    bool Ready() const override { return false; }
    void SetConnection(const MessagingLogin&) override {}
    void SetNotReady() override {}
    bool BeforeLogout(bool) override { return true; }
    void PutDoEvent(std::int32_t, const void*, std::int32_t) override {}
    bool PutChatMessage(const void*, std::int32_t, std::uint32_t) override { return false; }
    void ChangeState(std::uint8_t, std::uint8_t) override {}
    void RefreshFriendAll() override {}
    void SendTextSettings() override {}
    void SetOwnName(const std::u16string& name) override { ownName_ = name; }
    const std::u16string& OwnName() const override { return ownName_; }
    void SetDenyAddFriendReq(std::uint8_t) override {}
    void SetTreeColor(std::uint32_t) override {}
    std::uint8_t OwnState() const override { return 0; }

private:
    std::u16string ownName_;
};

}  // namespace ombrix
