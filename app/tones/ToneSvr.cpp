/*
 * Maps tone and key numbers to WAVE resource names and plays them through one TWaveAudioSink owned
 * by the server. Each play that names a resource first resets the sink, so a new sound cuts off
 * the old one. It then loads the resource into the shared TWaveFile and queues its bytes, looping
 * for tones 1 to 11. The constructor opens playback device 0, and volume and device changes go
 * straight to the sink.
 */
#include "tones/ToneSvr.h"

#include <stdexcept>

namespace ombrix {

namespace {

// Indexed by tone number: 6 to 11 all name BUSYTONE2 and 12 names the '#' key recording, so the
// table has 13 entries.
constexpr const char* kTones[] = {
    "REDIALTONE", "DIALTONE",  "BUSYTONE1", "BUSYTONE2", "RETURNTONE", "DEFAULTRING", "BUSYTONE2",
    "BUSYTONE2",  "BUSYTONE2", "BUSYTONE2", "BUSYTONE2", "BUSYTONE2",  "KEYB"};
constexpr const char* kKeys[] = {"KEY0", "KEY1", "KEY2", "KEY3", "KEY4", "KEY5",
                                 "KEY6", "KEY7", "KEY8", "KEY9", "KEYA", "KEYB"};

}  // namespace

const char* TimToneSvr::ToneResource(int index) {
    if (index < 0 || index >= int(std::size(kTones))) return nullptr;
    return kTones[index];
}

bool TimToneSvr::ToneLoops(int index) {
    return index >= 1 && index <= 11;
}

const char* TimToneSvr::KeyResource(int index) {
    if (index < 0 || index >= int(std::size(kKeys))) return nullptr;
    return kKeys[index];
}

TimToneSvr::TimToneSvr(const platform::ResourceModule* module) : module_(module) {
    if (!module) throw std::invalid_argument("AResHinst Invalid.");
    sink_ = std::make_unique<TWaveAudioSink>(platform::sound::Format{8000, 1});
    // The sink starts on the default device; selecting 0 opens device 0.
    SelectDevice(0);
}

TimToneSvr::~TimToneSvr() {
    sink_->Stop();
}

void TimToneSvr::PlayResource(const char* name, bool loop) {
    // Reset drops the queue and waits until the player is idle, so no sample of the old sound
    // follows the new one.
    sink_->Reset();
    // A missing or unusable resource leaves the previous sound, which plays again.
    file_.Load(name, "WAVE", module_);
    if (file_.Size() > 0) sink_->Write(file_.Data(), std::size_t(file_.Size()), loop);
}

void TimToneSvr::PlayTone(int index) {
    if (const char* name = ToneResource(index)) PlayResource(name, ToneLoops(index));
}

void TimToneSvr::PlayKey(int index) {
    if (const char* name = KeyResource(index)) PlayResource(name, false);
}

void TimToneSvr::PlayKeyChar(char key) {
    if (key == '#') {
        // '#' and '*' come after the digits in the key table: index 11 is KEYB and 10 is KEYA.
        PlayKey(11);
    } else if (key == '*') {
        PlayKey(10);
    } else if (key >= '0' && key <= '9') {
        PlayKey(key - '0');
    }
}

void TimToneSvr::Stop() {
    sink_->Reset();
}

void TimToneSvr::SetVolume(int percent) {
    sink_->SetVolume(percent);
    // The sink clamps percent through its reference, so 150 is stored here as 100.
    volume_ = percent;
}

void TimToneSvr::SelectDevice(int device) {
    // A new sink starts at device -1, so the constructor's SelectDevice(0) reaches ReopenDevice.
    if (device == sink_->Device()) return;
    ReopenDevice(device);
}

void TimToneSvr::ReopenDevice(int device) {
    sink_->Stop();
    sink_->SetDevice(device);
    sink_->Start();
}

}  // namespace ombrix
