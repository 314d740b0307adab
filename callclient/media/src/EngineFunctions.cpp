// The wrapper's imports from the linked voice engine.
#include <cstddef>

#include "media/GIPSShellIntf.h"
#include "voiceengine/GIPSShell.h"

namespace morvandel {

// The reinterpret_casts below rely on these two fields sitting at the same offsets in both
// records; no other field is checked here.
static_assert(offsetof(TGIPSCodec, PacketSize) == offsetof(GS_CodecInst, pacsize));
static_assert(offsetof(TGIPSCodec, Name) == offsetof(GS_CodecInst, plname));

namespace {
// Gives the engine a read-only view of the wrapper's codec record, as far as the asserted layout
// holds.
const GS_CodecInst* In(const TGIPSCodec* c) {
    return reinterpret_cast<const GS_CodecInst*>(c);
}

// Builds the table of engine entry points. The three codec calls go through lambdas because the
// wrapper's codec record type differs from the engine's; every other call is stored directly.
TGIPSApi Load() {
    TGIPSApi a;
    a.Init = GS_GIPSVE_Init;
    a.Terminate = GS_GIPSVE_Terminate;
    a.SetTrace = GS_GIPSVE_SetTrace;
    a.SetNetworkStatus = GS_GIPSVE_SetNetworkStatus;
    a.GetLastError = GS_GIPSVE_GetLastError;
    a.CreateChannel = GS_GIPSVE_CreateChannel;
    a.GetNofCodecs = GS_GIPSVE_GetNofCodecs;
    // GetCodec writes the engine's record straight into the wrapper's through the same shared
    // layout.
    a.GetCodec = [](int i, TGIPSCodec* c) {
        return GS_GIPSVE_GetCodec(i, reinterpret_cast<GS_CodecInst*>(c));
    };
    a.SetSendCodec = [](int ch, const TGIPSCodec* c) { return GS_GIPSVE_SetSendCodec(ch, In(c)); };
    a.SetRecPayloadType = [](int ch, const TGIPSCodec* c) {
        return GS_GIPSVE_SetRecPayloadType(ch, In(c));
    };
    a.SetDTMFPayloadType = GS_GIPSVE_SetDTMFPayloadType;
    a.SetECStatus = GS_GIPSVE_SetECStatus;
    a.GetECStatus = GS_GIPSVE_GetECStatus;
    a.SetAGCStatus = GS_GIPSVE_SetAGCStatus;
    a.GetAGCStatus = GS_GIPSVE_GetAGCStatus;
    a.SetNRStatus = GS_GIPSVE_SetNRStatus;
    a.GetNRStatus = GS_GIPSVE_GetNRStatus;
    a.SetVADStatus = GS_GIPSVE_SetVADStatus;
    a.GetVADStatus = GS_GIPSVE_GetVADStatus;
    a.SetSoundDevices = GS_GIPSVE_SetSoundDevices;
    a.SetSpeakerVolume = GS_GIPSVE_SetSpeakerVolume;
    a.GetSpeakerVolume = GS_GIPSVE_GetSpeakerVolume;
    a.SetMicVolume = GS_GIPSVE_SetMicVolume;
    a.GetMicVolume = GS_GIPSVE_GetMicVolume;
    a.MuteMic = GS_GIPSVE_MuteMic;
    a.SetRecPort = GS_GIPSVE_SetRecPort;
    a.StartListen = GS_GIPSVE_StartListen;
    a.StopListen = GS_GIPSVE_StopListen;
    a.StartPlayout = GS_GIPSVE_StartPlayout;
    a.StopPlayout = GS_GIPSVE_StopPlayout;
    a.SetSendPort = GS_GIPSVE_SetSendPort;
    a.SetSendIP = GS_GIPSVE_SetSendIP;
    a.StartSend = GS_GIPSVE_StartSend;
    a.StopSend = GS_GIPSVE_StopSend;
    a.EnableRTCP = GS_GIPSVE_EnableRTCP;
    a.SetRTCPCNAME = GS_GIPSVE_SetRTCPCNAME;
    a.EnableSRTPSend = GS_GIPSVE_EnableSRTPSend;
    a.DisableSRTPSend = GS_GIPSVE_DisableSRTPSend;
    a.EnableSRTPReceive = GS_GIPSVE_EnableSRTPReceive;
    a.DisableSRTPReceive = GS_GIPSVE_DisableSRTPReceive;
    a.PlayPCM = GS_GIPSVE_PlayPCM;
    a.StopPlayingFile = GS_GIPSVE_StopPlayingFile;
    a.PlayPCMAsMicrophone = GS_GIPSVE_PlayPCMAsMicrophone;
    a.StopPlayingFileAsMicrophone = GS_GIPSVE_StopPlayingFileAsMicrophone;
    // These three are the imports that TGIPSVoiceEngine::CarriesMedia tests; if any is missing,
    // direct sending and fed-in receiving are off.
    a.SetSendSocket = GS_GIPSVE_SetSendSocket;
    a.ReceivedRTPPacket = GS_GIPSVE_ReceivedRTPPacket;
    a.GetSentPackets = GS_GIPSVE_GetSentPackets;
    return a;
}
}  // namespace

const TGIPSApi& EngineFunctions() {
    // The table is built on first use. C++ initialises a local static once, even under concurrent
    // first calls, and every caller gets that same table.
    static const TGIPSApi api = Load();
    return api;
}

void PrepareEngine() {
    // A start and stop leaves the engine as it was, with its once-per-process set-up
    // (the crypto self-tests) started on its own thread.
    const TGIPSApi& api = EngineFunctions();
    // Terminate runs only after Init returned 0. A failed Init is not followed by Terminate, and
    // its result is otherwise ignored.
    if (api.Init(0, 0, 0, 0, 0, 0) == 0) api.Terminate();
}

}  // namespace morvandel
