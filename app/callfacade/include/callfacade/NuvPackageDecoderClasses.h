// Package decoders: packets that the call client does not handle itself are
// offered to the program's decoders, each a thread that copies the packets it
// accepts into its own queue and decodes them there.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "callfacade/CallClient.h"
#include "callfacade/VoicemailCtrls.h"
#include "foundation/JxSysUtils.h"

namespace ombrix {

class TNuvPackageDecoderBase;

// The program's decoders in order. While it exists its callback is registered
// with the call client; one manager is active at a time.
class TNuvPackageDecoderManager {
public:
    explicit TNuvPackageDecoderManager(ICallClient& client);
    ~TNuvPackageDecoderManager();
    TNuvPackageDecoderManager(const TNuvPackageDecoderManager&) = delete;
    TNuvPackageDecoderManager& operator=(const TNuvPackageDecoderManager&) = delete;

    void Add(TNuvPackageDecoderBase* decoder);
    void Remove(TNuvPackageDecoderBase* decoder);
    // Any thread: each decoder in turn until one clears cont.
    void Offer(const uint8_t* packet, uint16_t len, bool& cont);
    ICallClient& CallClient() { return client_; }

private:
    ICallClient& client_;
    std::mutex mutex_;  // offers come from the socket thread, changes from the main thread
    std::vector<TNuvPackageDecoderBase*> decoders_;
};

// The procedure registered with the call client.
void PackageDecoderCallback(const void* packet, uint16_t len, uint8_t* cont);

class TNuvPackageDecoderBase : public jx::TJxThread {
public:
    using Key = std::array<uint8_t, 16>;

    ~TNuvPackageDecoderBase() override;

    // Call-client thread: queues a copy of an accepted packet.
    void Offer(const uint8_t* packet, uint16_t len, bool& cont);
    size_t QueuedCount() const;

protected:
    TNuvPackageDecoderBase(TNuvPackageDecoderManager& manager, jx::TLogMethod log, const Key& key);

    // Descendants call Attach at the end of their constructor (joins the
    // manager and starts the thread) and Detach first in their destructor.
    void Attach();
    void Detach();

    virtual bool Accept(const uint8_t* packet, uint16_t len) = 0;
    virtual void ProceedMessage(const uint8_t* packet, uint16_t len) = 0;
    void SendPacket(const uint8_t* buffer, uint16_t len);
    const Key& SharedKey() const { return key_; }

    void Execute() override;

private:
    TNuvPackageDecoderManager& manager_;
    Key key_;
    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<std::vector<uint8_t>> queue_;
    bool attached_ = false;
};

class TVoicemailMgmt : public TNuvPackageDecoderBase {
public:
    using NotifyEvent = std::function<void(TVoicemailMgmt& sender, int32_t number, int32_t newCount,
                                           int32_t oldCount)>;

    // The key signs and checks the voicemail packets (16 zero bytes unless set).
    TVoicemailMgmt(int32_t number, TNuvPackageDecoderManager& manager, jx::TLogMethod log,
                   NotifyEvent onNotify, const Key& key = Key{});
    ~TVoicemailMgmt() override;

    // Asks the service for the voicemail count.
    void CheckVoicemail();
    int32_t Number() const { return number_; }

protected:
    bool Accept(const uint8_t* packet, uint16_t len) override;
    void ProceedMessage(const uint8_t* packet, uint16_t len) override;

private:
    int32_t number_;
    NotifyEvent onNotify_;
    TVoicemailCheckCtrl check_;
    TVoicemailNotifyCtrl notify_;
    std::mutex checkMutex_;  // the check codec builds on the main thread, decodes on ours
};

}  // namespace ombrix
