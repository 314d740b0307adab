// Two call-client endpoints and the local service with the chat relay, all on
// loopback in this process: enough to drive chat between two users.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Endpoints.h"
#include "HostHarness.h"
#include "chat/ChatEvents.h"
#include "chat/ChatGlue.h"
#include "localservice/chat_relay.h"

namespace morvandel::chat::testing {

// One event as the host keeps it: event 51's texts copied during the callback.
struct HostEvent {
    int32_t id = 0;
    std::vector<uint8_t> data;
    std::string font;
    std::string text8;
    std::u16string text16;
    uint32_t receipt = 0;  // taken over by the host

    template <typename T>
    T As() const {
        T r{};
        std::memcpy(&r, data.data(), std::min(sizeof r, data.size()));
        return r;
    }
};

class Host {
public:
    void OnEvent(int32_t id, const void* data, int32_t len, uint32_t receipt = 0) {
        HostEvent e;
        e.id = id;
        e.receipt = receipt;
        auto* b = static_cast<const uint8_t*>(data);
        if (b) e.data.assign(b, b + len);
        // The record alone, or with its stamp after it (a message proc's).
        if (id == CE_ChatMessage && (len == int32_t(sizeof(TChatMessageInfo)) ||
                                     len == int32_t(sizeof(TChatMessageStamped)))) {
            TChatMessageInfo info;
            std::memcpy(&info, data, sizeof info);
            if (info.FontName) e.font = info.FontName;
            if (info.Text && info.IsWide)
                e.text16.assign(static_cast<const char16_t*>(info.Text), info.TextLen / 2);
            else if (info.Text)
                e.text8.assign(static_cast<const char*>(info.Text), info.TextLen);
        }
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // The first event of this id after `from` events; waits up to the limit.
    std::optional<HostEvent> Wait(int32_t id, size_t* from = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lk(mu_);
        size_t start = from ? *from : 0;
        std::optional<HostEvent> found;
        cv_.wait_for(lk, limit, [&] {
            for (size_t i = start; i < events_.size(); ++i)
                if (events_[i].id == id) {
                    found = events_[i];
                    if (from) *from = i + 1;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t Count(int32_t id) {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += e.id == id;
        return n;
    }
    size_t Size() {
        std::lock_guard lk(mu_);
        return events_.size();
    }
    void Clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HostEvent> events_;
};

template <int N>
Host& HostOf() {
    static Host h;
    return h;
}
template <int N>
void OnEventOf(int32_t id, const void* data, int32_t len) {
    HostOf<N>().OnEvent(id, data, len);
}
// A host that stores messages itself: it takes over their acknowledgements.
template <int N>
void OnMessageOf(const void* data, int32_t len, uint32_t receipt) {
    HostOf<N>().OnEvent(CE_ChatMessage, data, len, receipt);
}
inline void QuietLog(int32_t, const char*) {}

inline localservice::ServiceConfig ThreeUsers() {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\npassword = alice\n"
        "[account]\nnumber = 10002\npassword = bob\n"
        "[account]\nnumber = 10003\npassword = carol\n");
    return *parsed.config;
}

// The service, and up to three clients (alice 10001, bob 10002, carol 10003).
class ChatWorld {
public:
    // deliveryWait: how long the relay waits for a member's acknowledgement.
    explicit ChatWorld(std::chrono::milliseconds deliveryWait = std::chrono::seconds(5)) {
        InstallChat();
        svc = std::make_unique<localservice::LocalService>(ThreeUsers());
        relay = localservice::InstallChatRelay(*svc, deliveryWait);
        svc->Start("127.0.0.1");
        HostOf<0>().Clear();
        HostOf<1>().Clear();
        HostOf<2>().Clear();
    }
    ~ChatWorld() {
        for (auto& ep : eps)
            if (ep) ep->Shutdown();
        eps.clear();
        svc->Stop();
        for (const auto& d : dirs) morvandel::testing::RemoveTempDir(d);
    }
    static int32_t NumberOf(int i) { return 10001 + i; }
    TEndpoint& Client(int i) { return *eps[size_t(i)]; }
    Host& HostFor(int i) { return i == 0 ? HostOf<0>() : i == 1 ? HostOf<1>() : HostOf<2>(); }
    // Creates client i and logs it in; true once event 1 arrived.
    bool Login(int i) {
        static const char* passwords[] = {"alice", "bob", "carol"};
        static const TLineEventProc procs[] = {&OnEventOf<0>, &OnEventOf<1>, &OnEventOf<2>};
        if (eps.size() <= size_t(i)) eps.resize(size_t(i) + 1);
        if (!eps[size_t(i)]) {
            dirs.push_back(morvandel::testing::MakeTempDir());
            eps[size_t(i)] = std::make_unique<TEndpoint>(
                procs[i], &QuietLog, 1,
                morvandel::testing::TestSettings(svc->LocatorPort(), dirs.back()));
        }
        auto key = morvandel::testing::KeyOf(passwords[i]);
        size_t from = HostFor(i).Size();
        if (eps[size_t(i)]->Login(false, false, "", 0, 60, NumberOf(i), key.data(), u"") != 0)
            return false;
        return HostFor(i).Wait(1, &from).has_value();
    }
    // Client i stores what it receives from now on: the sender learns a message arrived
    // only once ChatMessageStored names its receipt.
    void TakeReceipts(int i) {
        static const TChatMessageProc procs[] = {&OnMessageOf<0>, &OnMessageOf<1>, &OnMessageOf<2>};
        eps[size_t(i)]->SetChatMessageProc(procs[i]);
    }
    bool Logout(int i) {
        size_t from = HostFor(i).Size();
        eps[size_t(i)]->Logout();
        return HostFor(i).Wait(3, &from).has_value();
    }

    // The service drops user i's link, as when it stayed silent past the keep-alive time.
    void DropLink(int i) {
        svc->RunOnLoop([&] {
            if (auto* link = svc->Signalling().FindRegistered(NumberOf(i)))
                link->Close("keep-alive expired");
        });
    }

    std::unique_ptr<localservice::LocalService> svc;
    std::shared_ptr<localservice::ChatRelay> relay;
    std::vector<std::unique_ptr<TEndpoint>> eps;
    std::vector<std::string> dirs;
};

}  // namespace morvandel::chat::testing
