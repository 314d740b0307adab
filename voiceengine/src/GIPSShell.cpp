// The engine's C interface. No exception leaves it: each call reports -1 and
// sets the last error instead.
#include "voiceengine/GIPSShell.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "Codecs.h"
#include "Engine.h"

using voiceengine::Channel;
using voiceengine::Engine;

namespace {

// Records the error for GS_GIPSVE_GetLastError and returns -1, so a call can end with `return
// fail(...)`.
int fail(int error) {
    Engine::setLastError(error);
    return -1;
}

// Runs f with the channel; f returns 0 or an error number.
template <typename F>
int onChannel(int ch, F&& f) noexcept {
    // An unknown channel gives -1 without setting an error here. A nonzero result from f becomes
    // the last error, so f must return an error number, never -1.
    try {
        auto channel = Engine::instance().channel(ch);
        if (!channel) return -1;
        const int rc = f(*channel);
        return rc == 0 ? 0 : fail(rc);
    } catch (const std::exception&) {
        // Any std::exception from the lookup or from f is reported as a bad argument, whatever its
        // cause.
        return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    }
}

// Unlike onChannel, the lambda's value is returned as it is, so the lambda does its own mapping
// (through result or fail). Only exceptions are turned into a bad argument here.
template <typename F>
int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception&) {
        return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    }
}

// Turns an engine call's 0-or-error-number into the interface's 0-or--1 with the error recorded.
int result(int rc) {
    return rc == 0 ? 0 : fail(rc);
}

// A zero auth key or tag length passes as well as 20 and 10. For example, (1, 30, 0, 0, 0, 1, key)
// is accepted, but (1, 30, 0, 20, 4, 1, key) fails on the tag length.
bool validKeyArgs(int cipherType, int cipherKeyLength, int authType, int authKeyLength,
                  int authTagLength, int securityLevel, const unsigned char* key) {
    // Only the one suite is spoken: AES counter mode with a 30-byte key and salt, HMAC-SHA1 80-bit
    // tags.
    return key && cipherType == 1 && cipherKeyLength == 30 && authType == 0 &&
           (authKeyLength == 0 || authKeyLength == 20) &&
           (authTagLength == 0 || authTagLength == 10) && securityLevel == 1;
}

}  // namespace

extern "C" {

// Every argument is ignored.
int GS_GIPSVE_Init(int, int, int, int, int, int) {
    return guarded([] { return result(Engine::instance().init()); });
}

int GS_GIPSVE_Terminate(void) {
    return guarded([] { return result(Engine::instance().terminate()); });
}

// Accepted and ignored; always 0.
int GS_GIPSVE_SetTrace(int) {
    return 0;
}

// Accepted and ignored; always 0.
int GS_GIPSVE_SetNetworkStatus(int) {
    return 0;
}

int GS_GIPSVE_GetLastError(void) {
    return Engine::lastError();
}

// Returns the channel number itself, not 0. Its -1 comes from createChannel, which sets the error.
int GS_GIPSVE_CreateChannel(void) {
    return guarded([] { return Engine::instance().createChannel(); });
}

// Valid indexes for GS_GIPSVE_GetCodec run from 0 to this count minus one.
int GS_GIPSVE_GetNofCodecs(void) {
    return int(voiceengine::codecTable().size());
}

// An index equal to the count is rejected. On success the table entry's instance is copied into
// *codec.
int GS_GIPSVE_GetCodec(int index, GS_CodecInst* codec) {
    const auto table = voiceengine::codecTable();
    if (!codec || index < 0 || size_t(index) >= table.size())
        return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    *codec = table[size_t(index)].inst;
    return 0;
}

// A null codec fails before the channel is looked up, even for a channel that does not exist.
int GS_GIPSVE_SetSendCodec(int ch, const GS_CodecInst* codec) {
    if (!codec) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) { return c.setSendCodec(*codec); });
}

int GS_GIPSVE_SetRecPayloadType(int ch, const GS_CodecInst* codec) {
    if (!codec) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) { return c.setRecPayloadType(*codec); });
}

int GS_GIPSVE_SetDTMFPayloadType(int ch, int pltype) {
    return onChannel(ch, [&](Channel& c) { return c.setDtmfPayloadType(pltype); });
}

int GS_GIPSVE_SendDTMF(int ch, int event, int durationMs, int attenuationDb) {
    return onChannel(ch, [&](Channel& c) { return c.sendDtmf(event, durationMs, attenuationDb); });
}

// The channel's DTMF value is the answer and is passed back without going through result. -1 means
// no such channel.
int GS_GIPSVE_GetReceivedDTMF(int ch) {
    return guarded([&] {
        auto c = Engine::instance().channel(ch);
        return c ? c->receivedDtmf() : -1;
    });
}

// Modes 1 to 4 all just switch cancellation on, so a mode of 1 reads back as 2 from
// GS_GIPSVE_GetECStatus.
int GS_GIPSVE_SetECStatus(int mode) {
    if (mode < 0 || mode > 4) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    Engine::instance().setEc(mode != 0);
    return 0;
}

int GS_GIPSVE_GetECStatus(void) {
    return Engine::instance().ec() ? 2 : 0;
}

// Only 0 and 1 are accepted; other values leave the setting as it was.
int GS_GIPSVE_SetAGCStatus(int on) {
    if (on != 0 && on != 1) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    Engine::instance().setAgc(on == 1);
    return 0;
}

int GS_GIPSVE_GetAGCStatus(void) {
    return Engine::instance().agc() ? 1 : 0;
}

int GS_GIPSVE_SetNRStatus(int on) {
    if (on != 0 && on != 1) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    Engine::instance().setNr(on == 1);
    return 0;
}

int GS_GIPSVE_GetNRStatus(void) {
    return Engine::instance().nr() ? 1 : 0;
}

// The last two arguments are ignored.
int GS_GIPSVE_SetVADStatus(int ch, int on, int, int) {
    if (on != 0 && on != 1) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) { return c.setVad(on == 1); });
}

// Returns 1 or 0, or -1 when the channel does not exist.
int GS_GIPSVE_GetVADStatus(int ch) {
    return guarded([&] {
        auto c = Engine::instance().channel(ch);
        return c ? (c->vad() ? 1 : 0) : -1;
    });
}

// The last two arguments are ignored.
int GS_GIPSVE_SetSoundDevices(int micDevice, int speakerDevice, int, int) {
    return guarded(
        [&] { return result(Engine::instance().setSoundDevices(micDevice, speakerDevice)); });
}

// 255 is unity gain (kUnityVolume); the scale is linear.
int GS_GIPSVE_SetSpeakerVolume(int volume) {
    if (volume < 0 || volume > 255) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    Engine::instance().setSpeakerVolume(volume);
    return 0;
}

int GS_GIPSVE_GetSpeakerVolume(void) {
    return Engine::instance().speakerVolume();
}

int GS_GIPSVE_SetMicVolume(int volume) {
    if (volume < 0 || volume > 255) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    Engine::instance().setMicVolume(volume);
    return 0;
}

int GS_GIPSVE_GetMicVolume(void) {
    return Engine::instance().micVolume();
}

// Any nonzero value mutes the microphone.
int GS_GIPSVE_MuteMic(int ch, int on) {
    return onChannel(ch, [&](Channel& c) {
        c.muteMic(on != 0);
        return 0;
    });
}

// The last argument is ignored.
int GS_GIPSVE_SetRecPort(int ch, int port, int rtcpPort, const char* localIp, const char*) {
    return onChannel(ch, [&](Channel& c) { return c.setRecPort(port, rtcpPort, localIp); });
}

int GS_GIPSVE_StartListen(int ch) {
    return onChannel(ch, [](Channel& c) { return c.startListen(); });
}

int GS_GIPSVE_StopListen(int ch) {
    return onChannel(ch, [](Channel& c) { return c.stopListen(); });
}

// The audio thread is started only after the channel has accepted the start, because updateAudio
// reads what the channels now need. The return is the channel's result; updateAudio's outcome does
// not change it.
int GS_GIPSVE_StartPlayout(int ch) {
    const int rc = onChannel(ch, [](Channel& c) { return c.startPlayout(); });
    if (rc == 0)
        guarded([] {
            Engine::instance().updateAudio();
            return 0;
        });
    return rc;
}

// updateAudio runs even when the channel call failed, so the audio threads are brought in line
// with whatever state the channels are left in.
int GS_GIPSVE_StopPlayout(int ch) {
    const int rc = onChannel(ch, [](Channel& c) { return c.stopPlayout(); });
    guarded([] {
        Engine::instance().updateAudio();
        return 0;
    });
    return rc;
}

int GS_GIPSVE_SetSendPort(int ch, int port, int rtcpPort) {
    return onChannel(ch, [&](Channel& c) { return c.setSendPort(port, rtcpPort); });
}

int GS_GIPSVE_SetSendIP(int ch, const char* ip) {
    return onChannel(ch, [&](Channel& c) { return c.setSendIp(ip); });
}

// As with playout, the audio thread is updated only once the channel is sending.
int GS_GIPSVE_StartSend(int ch) {
    const int rc = onChannel(ch, [](Channel& c) { return c.startSend(); });
    if (rc == 0)
        guarded([] {
            Engine::instance().updateAudio();
            return 0;
        });
    return rc;
}

// Audio is updated whatever the result, so a channel's stop can let the audio thread end.
int GS_GIPSVE_StopSend(int ch) {
    const int rc = onChannel(ch, [](Channel& c) { return c.stopSend(); });
    guarded([] {
        Engine::instance().updateAudio();
        return 0;
    });
    return rc;
}

int GS_GIPSVE_SetSendSocket(int ch, int fd, const char* ip, int port) {
    return onChannel(ch, [&](Channel& c) { return c.setSendSocket(fd, ip, port); });
}

int GS_GIPSVE_ReceivedRTPPacket(int ch, const void* data, int length, const char* fromIp,
                                int fromPort) {
    // The length is checked to be positive before it is turned into a size_t, so a negative length
    // cannot become a huge span.
    if (!data || length <= 0) return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) {
        return c.receivedRtp(
            std::span<const uint8_t>(static_cast<const uint8_t*>(data), size_t(length)), fromIp,
            fromPort);
    });
}

int GS_GIPSVE_GetSentPackets(int ch) {
    return guarded([&] {
        auto c = Engine::instance().channel(ch);
        // Masked to 31 bits so that a large count stays non-negative as an int; 0x80000005 reads
        // as 5.
        return c ? int(c->sentPackets() & 0x7FFFFFFFu) : -1;
    });
}

int GS_GIPSVE_EnableRTCP(int ch, int on) {
    return onChannel(ch, [&](Channel& c) { return c.enableRtcp(on != 0); });
}

int GS_GIPSVE_SetRTCPCNAME(int ch, const char* cname) {
    return onChannel(ch, [&](Channel& c) { return c.setCname(cname); });
}

int GS_GIPSVE_EnableSRTPSend(int ch, int cipherType, int cipherKeyLength, int authType,
                             int authKeyLength, int authTagLength, int securityLevel,
                             const unsigned char* key) {
    // The key is read as a fixed 30-byte span, so validKeyArgs must have confirmed a 30-byte key
    // length first.
    if (!validKeyArgs(cipherType, cipherKeyLength, authType, authKeyLength, authTagLength,
                      securityLevel, key))
        return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) {
        return c.enableSrtp(true, std::span<const uint8_t, voiceengine::kSrtpKeyLength>(key, 30));
    });
}

int GS_GIPSVE_DisableSRTPSend(int ch) {
    return onChannel(ch, [](Channel& c) {
        // true selects the send direction; the receive side is left as it is.
        c.disableSrtp(true);
        return 0;
    });
}

int GS_GIPSVE_EnableSRTPReceive(int ch, int cipherType, int cipherKeyLength, int authType,
                                int authKeyLength, int authTagLength, int securityLevel,
                                const unsigned char* key) {
    if (!validKeyArgs(cipherType, cipherKeyLength, authType, authKeyLength, authTagLength,
                      securityLevel, key))
        return fail(GS_GIPSVE_ERR_BAD_ARGUMENT);
    return onChannel(ch, [&](Channel& c) {
        // false selects the receive direction; the send key is left as it is.
        return c.enableSrtp(false, std::span<const uint8_t, voiceengine::kSrtpKeyLength>(key, 30));
    });
}

int GS_GIPSVE_DisableSRTPReceive(int ch) {
    return onChannel(ch, [](Channel& c) {
        // Turns off receive only; send protection stays as it is.
        c.disableSrtp(false);
        return 0;
    });
}

int GS_GIPSVE_PlayPCM(int ch, const char* fileName, int loop, int format, float volumeScale,
                      int startMs, int stopMs) {
    return onChannel(ch, [&](Channel& c) {
        // Any nonzero loop repeats the file; the format, scale and range are passed through
        // unchecked here.
        return c.playFile(fileName, loop != 0, format, volumeScale, startMs, stopMs);
    });
}

int GS_GIPSVE_StopPlayingFile(int ch) {
    return onChannel(ch, [](Channel& c) { return c.stopFile(); });
}

int GS_GIPSVE_PlayPCMAsMicrophone(int ch, const char* fileName, int loop, int mixWithMicrophone,
                                  int format, float volumeScale) {
    return onChannel(ch, [&](Channel& c) {
        // Nonzero mixWithMicrophone mixes the file with the microphone.
        return c.playFileAsMic(fileName, loop != 0, mixWithMicrophone != 0, format, volumeScale);
    });
}

int GS_GIPSVE_StopPlayingFileAsMicrophone(int ch) {
    // Stops only the file used as the microphone; a file played out by GS_GIPSVE_PlayPCM goes on.
    return onChannel(ch, [](Channel& c) { return c.stopFileAsMic(); });
}

}  // extern "C"
