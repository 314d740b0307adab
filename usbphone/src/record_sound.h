#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/messages.h"
#include "tone_detector.h"

namespace platform::sound {
class CaptureStream;
}

namespace pelkomora {

// Records the phone's sound input at 8000 samples per second on its own
// thread and posts each recognised touch-tone character to a window as
// message 0x80.
class CRecordSound {
public:
    static constexpr platform::MessageId kMsgStart = 1524;
    static constexpr platform::MessageId kMsgStop = 1525;
    static constexpr platform::MessageId kMsgEnd = 1527;
    static constexpr platform::MessageId kMsgDigit = 0x80;
    static constexpr int kBufferFrames = 1000;  // 125 ms

    CRecordSound(platform::Handle notifyWindow, int device);
    // Ends recording and joins the thread.
    ~CRecordSound();
    CRecordSound(const CRecordSound&) = delete;
    CRecordSound& operator=(const CRecordSound&) = delete;

    // Queues a command (start, stop or end) for the recorder thread.
    void Post(platform::MessageId command);
    // Posts end and waits for the thread.
    void Join();

private:
    void Run();
    void StartRecording();
    void StopRecording();

    const platform::Handle notifyWindow_;
    const int device_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::MessageId> commands_;
    std::unique_ptr<platform::sound::CaptureStream> capture_;  // set and reset on the thread
    platform::sound::CaptureStream* live_ = nullptr;           // under mutex_, for interrupting
    bool recording_ = false;
    ToneDetectorState detector_{};
    char digits_[128] = {};
    int digitCount_ = 0;
    std::thread thread_;
};

}  // namespace pelkomora
