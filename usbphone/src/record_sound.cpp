/*
 * Runs a recording thread that takes start, stop and end commands from a queue. While recording it
 * reads 1000-frame buffers from the capture device, feeds them to the tone detector and posts each
 * detected character to the notify window as kMsgDigit. Post may be called from any thread: it
 * pushes a command under mutex_ and, for stop or end, interrupts a read in progress through live_.
 * Only the thread opens and closes capture_, and Join posts end and joins, so destruction waits
 * for the thread.
 */
#include "record_sound.h"

#include <cstdio>
#include <string>
#include <vector>

#include "phone_list.h"
#include "platform/sound/Sound.h"

namespace pelkomora {

CRecordSound::CRecordSound(platform::Handle notifyWindow, int device)
    : notifyWindow_(notifyWindow), device_(device) {
    ResetToneDetector(detector_);
    thread_ = std::thread([this] { Run(); });
}

CRecordSound::~CRecordSound() {
    Join();
}

void CRecordSound::Post(platform::MessageId command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        // A blocked read gives way to stop and end at once.
        if (live_ && (command == kMsgStop || command == kMsgEnd)) live_->interrupt();
    }
    wake_.notify_all();
}

void CRecordSound::Join() {
    // A second Join returns here without posting. This happens when the destructor runs after
    // StopServing has already joined.
    if (!thread_.joinable()) return;
    Post(kMsgEnd);
    thread_.join();
}

void CRecordSound::Run() {
    std::vector<int16_t> buffer(kBufferFrames);
    for (;;) {
        platform::MessageId command = 0;
        {
            std::unique_lock lock(mutex_);
            // While recording the thread does not wait. It takes a queued command if there is one
            // and otherwise reads the next buffer.
            if (!recording_) wake_.wait(lock, [this] { return !commands_.empty(); });
            if (!commands_.empty()) {
                command = commands_.front();
                commands_.pop_front();
            }
        }
        switch (command) {
            case kMsgStart:
                StartRecording();
                continue;
            case kMsgStop:
                StopRecording();
                continue;
            case kMsgEnd:
                StopRecording();
                return;
            default:
                break;
        }
        // An unknown command while idle falls through to here and is dropped.
        if (!recording_) continue;
        // One buffer filled: detect over it.
        const size_t got = capture_->read(buffer);
        // Zero samples either come from an interrupt made by Post for a queued command, which the
        // next pass handles, or from a failed device. In the second case recording stops and the
        // thread goes back to waiting.
        if (got == 0) {
            bool asked;
            {
                std::lock_guard lock(mutex_);
                asked = !commands_.empty();
            }
            if (!asked) StopRecording();  // the device failed
            continue;
        }
        DetectTones(detector_, buffer.data(), got, digits_, digitCount_,
                    static_cast<int>(sizeof(digits_)));
        // DetectTones fills digits_ up to its 128 bytes. Each character goes out as an unsigned
        // byte in wParam, and the count is then cleared for the next buffer.
        for (int i = 0; i < digitCount_; ++i) {
            platform::PostMessage(notifyWindow_, kMsgDigit,
                                  static_cast<platform::WParam>(static_cast<uint8_t>(digits_[i])),
                                  0);
        }
        digitCount_ = 0;
    }
}

void CRecordSound::StartRecording() {
    if (recording_) return;
    std::string error;
    auto capture = platform::sound::soundSystem()->openCapture(device_, {8000, 1}, &error);
    if (!capture) {
        // The sound system's codes: 2 for a device number that does not exist, 1 otherwise.
        const auto inputs =
            platform::sound::soundSystem()->devices(platform::sound::Direction::Capture);
        // Example: with 2 capture devices, device_ 2 gives code 2 and device_ -1 gives code 1.
        const unsigned code = device_ >= static_cast<int>(inputs.size()) ? 2u : 1u;
        char text[320];
        std::snprintf(text, sizeof(text), "WAVEIN:%x:%s", code, error.c_str());
        ShowMessageBox(text);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        capture_ = std::move(capture);
        // live_ is published under the lock so Post can interrupt a read on this stream.
        live_ = capture_.get();
    }
    recording_ = true;
    digitCount_ = 0;
    ResetToneDetector(detector_);
}

void CRecordSound::StopRecording() {
    if (!recording_) return;
    std::unique_ptr<platform::sound::CaptureStream> capture;
    {
        std::lock_guard lock(mutex_);
        // live_ is cleared under the lock before the stream is released, so Post never interrupts
        // a stream that is being freed. The stream is released when the local goes out of scope.
        live_ = nullptr;
        capture = std::move(capture_);
    }
    capture->interrupt();
    recording_ = false;
}

}  // namespace pelkomora
