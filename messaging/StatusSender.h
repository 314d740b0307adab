// The call-client wrappers and the paced presence sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace parlovine {

inline constexpr int32_t kNoSlotResult = 257;

// Each calls its host slot unchanged; 257 without calling when it is empty.
int32_t CallAnswerAddAsFriendReq(uint8_t accept, int32_t asker);
// Sends at once, without the pause (the sender below paces).
int32_t CallStatusNotify(uint8_t state, int32_t target, uint8_t replyWanted);
int32_t CallCreateSession(uint8_t* sessionId);
int32_t CallInviteFriend(const uint8_t* sessionId, int32_t number);
int32_t CallSecedeSession(const uint8_t* sessionId);
int32_t CallSendChatMessage(const uint8_t* sessionId, uint8_t kind, int32_t languageId,
                            uint8_t isWide, const char* fontName, uint16_t fontSize,
                            int32_t fontColor, uint8_t fontStyle, const void* text);

// Presence sends leave one after another from their own thread, with a pause
// after each that went out, so neither the window nor the refresh pass waits.
class TStatusSender {
public:
    explicit TStatusSender(std::chrono::milliseconds pause = std::chrono::milliseconds(50));
    ~TStatusSender();
    TStatusSender(const TStatusSender&) = delete;
    TStatusSender& operator=(const TStatusSender&) = delete;

    void Send(uint8_t state, int32_t target, uint8_t replyWanted);
    // Waits until everything queued so far went out (tests, logout).
    void Flush();
    size_t Pending() const;

private:
    struct Item {
        uint8_t state;
        int32_t target;
        uint8_t reply;
    };
    void Run();

    std::chrono::milliseconds pause_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace parlovine
