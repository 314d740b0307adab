// Call-progress and key tones from the resource module, played on the selected
// playback device.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/resources.h"
#include "tones/WaveUtils.h"

namespace ombrix {

class TimToneSvr {
public:
    // Throws std::invalid_argument("AResHinst Invalid.") for a null module.
    // Opens playback device 0.
    explicit TimToneSvr(const platform::ResourceModule* module);
    ~TimToneSvr();
    TimToneSvr(const TimToneSvr&) = delete;
    TimToneSvr& operator=(const TimToneSvr&) = delete;

    // 0 redial, 1 dial, 2-3 busy, 4 ring-back, 5 ring, 6-11 busy, 12 the '#' key
    // tone; 1 to 11 loop until stopped, 0 and 12 play once; 13 and above nothing.
    void PlayTone(int index);
    // 0-9 the digits, 10 '*', 11 '#'; played once.
    void PlayKey(int index);
    void PlayKeyChar(char key);
    void Stop();
    void SetVolume(int percent);
    int Volume() const { return volume_; }
    void SelectDevice(int device);
    void ReopenDevice(int device);

    TWaveAudioSink& Sink() { return *sink_; }
    const TWaveFile& File() const { return file_; }

    // Resource name of a tone index; null when the index plays nothing.
    static const char* ToneResource(int index);
    static bool ToneLoops(int index);
    static const char* KeyResource(int index);

private:
    void PlayResource(const char* name, bool loop);

    const platform::ResourceModule* module_;
    TWaveFile file_;
    std::unique_ptr<TWaveAudioSink> sink_;
    int volume_ = 100;
};

}  // namespace ombrix
