// The call-client operations the program's core uses, behind an interface so
// that the controllers can be driven without a network in unit tests. The
// real implementation calls Morvandel's JX_ functions.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix {

using LineEventProc = void (*)(int32_t eventId, const void* data, int32_t len);
using LineLogProc = void (*)(int32_t level, const char* text);
using PackageDecoderProc = void (*)(const void* packet, uint16_t len, uint8_t* cont);

// Every operation is pure virtual, so a test double has to override all of them, even ones a test
// never calls.
class ICallClient {
public:
    // Virtual so an implementation can be destroyed through an ICallClient pointer or reference.
    virtual ~ICallClient() = default;
    // Callbacks are plain function pointers, not closures, so they cannot carry state of their own
    // and must reach any needed state some other way.
    virtual int32_t ClientCallInit(LineEventProc events, LineLogProc log) = 0;
    virtual void ClientCallUninit() = 0;
    // The [16] on key16 is not enforced: an array parameter decays to a pointer, so the caller
    // must supply at least 16 readable bytes.
    virtual int32_t RASLogin2(bool useProxy, const std::string& host, uint16_t port, uint16_t ttl,
                              int32_t number, const uint8_t key16[16],
                              const std::u16string& alias) = 0;
    // Takes the same data as RASLogin2 without the proxy flag, but alias comes before key16 here;
    // mixing the order up fails to compile because the types differ.
    virtual int32_t RASLoginWithSTunnel(const std::string& host, uint16_t port, uint16_t ttl,
                                        int32_t number, const std::u16string& alias,
                                        const uint8_t key16[16]) = 0;
    virtual int32_t RASLogout() = 0;
    virtual int32_t MakeCall(const std::string& caller, const std::string& called) = 0;
    virtual int32_t AnswerCall(bool accept) = 0;
    virtual int32_t HangupCall() = 0;
    virtual int32_t UserInput(uint8_t key) = 0;
    virtual void SetCodecOn(uint8_t codec, uint16_t packetTime, bool vad, bool srtp) = 0;
    virtual void SetCodecOff(uint8_t codec) = 0;
    virtual void SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) = 0;
    virtual void SetMicrophoneDevice(int32_t device) = 0;
    virtual void SetSpeakerDevice(int32_t device) = 0;
    virtual void SetMicrophoneVolume(int32_t volume) = 0;
    virtual void SetSpeakerVolume(int32_t volume) = 0;
    virtual void BindNumber(bool add, const std::string& number) = 0;
    virtual int32_t RegisterPackageDecoder(PackageDecoderProc proc) = 0;
    virtual int32_t UnregisterPackageDecoder(PackageDecoderProc proc) = 0;
    // len is uint16_t, so one call can pass at most 65535 bytes.
    virtual int32_t SendEncodedBuffer(const void* buffer, uint16_t len) = 0;
};

// The process's Morvandel.
ICallClient& MorvandelCallClient();

}  // namespace ombrix
