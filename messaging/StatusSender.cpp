#include "StatusSender.h"

#include "ParlovineVar.h"

namespace parlovine {
namespace {

template <typename Fn>
Fn Slot(int32_t index) {
    return Settings::Instance().SlotAs<Fn>(index);
}

}  // namespace

int32_t CallAnswerAddAsFriendReq(uint8_t accept, int32_t asker) {
    auto fn = Slot<TJxAnswerAddAsFriendReq>(kSlotAnswerAddAsFriendReq);
    return fn ? fn(accept, asker) : kNoSlotResult;
}

int32_t CallStatusNotify(uint8_t state, int32_t target, uint8_t replyWanted) {
    auto fn = Slot<TJxStatusNotify>(kSlotStatusNotify);
    return fn ? fn(state, target, replyWanted) : kNoSlotResult;
}

int32_t CallCreateSession(uint8_t* sessionId) {
    auto fn = Slot<TJxCreateSession>(kSlotCreateSession);
    return fn ? fn(sessionId) : kNoSlotResult;
}

int32_t CallInviteFriend(const uint8_t* sessionId, int32_t number) {
    auto fn = Slot<TJxInviteFriend>(kSlotInviteFriend);
    return fn ? fn(sessionId, number) : kNoSlotResult;
}

int32_t CallSecedeSession(const uint8_t* sessionId) {
    auto fn = Slot<TJxSecedeSession>(kSlotSecedeSession);
    return fn ? fn(sessionId) : kNoSlotResult;
}

int32_t CallSendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t languageId,
                            uint8_t isWide, const char* fontName, uint16_t fontSize,
                            int32_t fontColor, uint8_t fontStyle, const void* text) {
    auto fn = Slot<TJxSendChatMessage>(kSlotSendChatMessage);
    return fn ? fn(sessionId, kind, languageId, isWide, fontName, fontSize, fontColor, fontStyle,
                   text)
              : kNoSlotResult;
}

TStatusSender::TStatusSender(std::chrono::milliseconds pause)
    : pause_(pause), thread_([this] { Run(); }) {}

TStatusSender::~TStatusSender() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void TStatusSender::Send(uint8_t state, int32_t target, uint8_t replyWanted) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({state, target, replyWanted});
    }
    cv_.notify_all();
}

void TStatusSender::Flush() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_ || (queue_.empty() && !busy_); });
}

size_t TStatusSender::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void TStatusSender::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Whatever is still queued at the end is dropped: the call client goes too.
        if (stop_) break;
        Item item = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        int32_t rc = CallStatusNotify(item.state, item.target, item.reply);
        lock.lock();
        if (rc == 0) cv_.wait_for(lock, pause_, [this] { return stop_; });
        busy_ = false;
        cv_.notify_all();
    }
    queue_.clear();
    busy_ = false;
    cv_.notify_all();
}

}  // namespace parlovine
