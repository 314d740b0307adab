/*
 * Drives TGIPSVoiceEngine against the recording fake and checks three things: the exact order of
 * engine calls, the log lines as "level|text", and the wrapper's return values. Tests set a stored
 * result or a last error in the fake to steer one call into failure. Many of them construct the
 * engine with its initialise flag set and then call ResetFake, so that only the calls made after
 * initialisation are compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "FakeEngine.h"
#include "media/GIPSShellIntf.h"

namespace morvandel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GIPSShellIntfTest : public ::testing::Test {
protected:
    // The fake's state is process-wide, so each test starts from the defaults, including the codec
    // list and channel 3.
    void SetUp() override { ResetFake(); }
    LogSink log;
};

TEST_F(GIPSShellIntfTest, InitialisationCallsEngineInOrderAndSetsUpTheChannel) {
    // The nonzero EnableRTCP result leaves initialisation going: the call is the last in the list
    // and logs no failure.
    Fake().results["EnableRTCP"] = 1;
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    EXPECT_EQ(engine.Channel(), 3);
    EXPECT_THAT(FakeCalls(),
                ElementsAre("Init(0,0,0,0,0,1)", "SetTrace(0)", "SetNetworkStatus(0)",
                            "CreateChannel()", "SetDTMFPayloadType(3,106)",
                            "SetRecPayloadType(3,\"106/audio/telephone-event/8000/1600/0/0\")",
                            "SetECStatus(2)", "SetAGCStatus(0)", "SetNRStatus(1)",
                            "SetVADStatus(3,1,0,0)", "EnableRTCP(3,1)"));
    // Only the first three steps and a welcome line are logged, all at level 3; the channel setup
    // steps log nothing on success.
    EXPECT_THAT(log.Lines(),
                ElementsAre("3|GS_GIPSVE_Init success.", "3|GS_GIPSVE_SetTrace success.",
                            "3|GS_GIPSVE_SetNetworkStatus success.",
                            "3|Welcome GIPS VoiceEngine Advanced."));
}

TEST_F(GIPSShellIntfTest, InitialisationFailuresAreLoggedAndStopThere) {
    struct Case {
        const char* function;
        const char* logLine;
        size_t callsMade;
    };
    // callsMade is the failing step's place in the order, which shows that no later engine call is
    // made once a step fails.
    const Case cases[] = {
        {"Init", "0|GS_GIPSVE_Init fail.", 1},
        {"SetTrace", "0|GS_GIPSVE_SetTrace fail.", 2},
        {"SetNetworkStatus", "0|GS_GIPSVE_SetNetworkStatus fail.", 3},
        {"CreateChannel", "0|GS_GIPSVE_CreateChannel fail.", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ResetFake();
        Fake().results[c.function] = -1;
        LogSink sink;
        // With the flag off the constructor does not initialise, so Initialise is called by hand
        // and returns false rather than throwing.
        TGIPSVoiceEngine engine(sink.Method(), FakeApi(), false);
        EXPECT_FALSE(engine.Initialise());
        EXPECT_TRUE(sink.Has(c.logLine));
        EXPECT_EQ(FakeCalls().size(), c.callsMade);
    }
}

TEST_F(GIPSShellIntfTest, CreateWithInitFlagThrowsWhenInitialisationFails) {
    Fake().results["Init"] = -1;
    try {
        // With the flag on, a failed initialisation comes out of the constructor as
        // std::runtime_error.
        TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Init GIPS VoiceEngine fail!");
    }
}

TEST_F(GIPSShellIntfTest, SecondChannelIsRefused) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    // The constructor has already created the channel, and a second request throws.
    EXPECT_THROW(engine.CreateChannel(), std::runtime_error);
}

TEST_F(GIPSShellIntfTest, DestroyTerminatesOnceAndLogsTheResult) {
    {
        TGIPSVoiceEngine engine(log.Method(), FakeApi(), false);
        EXPECT_TRUE(engine.Destroy());
    }
    // Destroy followed by the destructor still gives one Terminate, so the destructor does not
    // terminate again after an explicit Destroy.
    EXPECT_EQ(FakeCallsOf("Terminate").size(), 1u);
    EXPECT_TRUE(log.Has("3|GS_GIPSVE_Terminate success."));

    ResetFake();
    // A positive result is a failure too, and it is logged from the destructor alone.
    Fake().results["Terminate"] = 5;
    LogSink sink;
    { TGIPSVoiceEngine engine(sink.Method(), FakeApi(), false); }
    EXPECT_TRUE(sink.Has("0|GS_GIPSVE_Terminate fail."));
}

TEST_F(GIPSShellIntfTest, StartReceiveWithSrtpPassesTheKeyBuffer) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    engine.SetSrtp(true);
    // Key bytes 1, 2, 3 and so on let the comparison below show that the wrapper's own buffer
    // reached the engine.
    for (size_t i = 0; i < kSrtpKeySize; ++i) engine.SrtpKey()[i] = uint8_t(i + 1);
    EXPECT_TRUE(engine.StartReceive(5000));
    EXPECT_THAT(FakeCalls(),
                ElementsAre("SetRecPort(3,5000,0,null,null)", "EnableSRTPReceive(3,1,30,0,0,0,1)",
                            "StartListen(3)", "StartPlayout(3)"));
    EXPECT_EQ(Fake().lastKey, engine.SrtpKey());

    ResetFake();
    EXPECT_TRUE(engine.StopReceive());
    // Stopping undoes the steps in a different order from starting: listening stops, then SRTP is
    // turned off, then playout stops.
    EXPECT_THAT(FakeCalls(),
                ElementsAre("StopListen(3)", "DisableSRTPReceive(3)", "StopPlayout(3)"));
}

TEST_F(GIPSShellIntfTest, StartReceiveEndsAtTheFirstFailureWithTheEnginesWords) {
    struct Case {
        const char* function;
        const char* logLine;
    };
    // The log levels differ: a SetRecPort failure logs at level 3 while the rest log at 0, and
    // only the StartPlayout line adds the last error.
    const Case cases[] = {
        {"SetRecPort", "3|GS_GIPSVE_SetRecPort for channel 3, port 5000 fail, ErrorCode=-1."},
        {"EnableSRTPReceive", "0|GS_GIPSVE_EnableSRTPReceive for channel 3 fail, ErrorCode=-1."},
        {"StartListen", "0|GS_GIPSVE_StartListen for channel 3 fail, ErrorCode=-1."},
        {"StartPlayout",
         "0|GS_GIPSVE_StartPlayout for channel 3 fail, ErrorCode=-1, LastError=8009."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ResetFake();
        LogSink sink;
        TGIPSVoiceEngine engine(sink.Method(), FakeApi(), true);
        engine.SetSrtp(true);
        // The second reset drops the construction's calls, so the last recorded call must be the
        // failing one.
        ResetFake();
        Fake().results[c.function] = -1;
        Fake().lastError = 8009;
        EXPECT_FALSE(engine.StartReceive(5000));
        EXPECT_TRUE(sink.Has(c.logLine));
        auto calls = FakeCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().rfind(c.function, 0), 0u) << calls.back();
    }
}

TEST_F(GIPSShellIntfTest, WithoutSrtpNoSrtpCallsAreMade) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    // SRTP was never switched on here, so neither direction makes an SRTP call.
    engine.StartReceive(5000);
    engine.StartSend();
    engine.StopSend();
    engine.StopReceive();
    EXPECT_THAT(FakeCallsOf("EnableSRTP"), IsEmpty());
    EXPECT_THAT(FakeCallsOf("DisableSRTP"), IsEmpty());
}

TEST_F(GIPSShellIntfTest, SendPathOrderAndStatusLine) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    Fake().results["GetECStatus"] = 2;
    Fake().results["GetNRStatus"] = 1;
    // Each status is On when the engine answers a positive value and Off at 0; for VAD a negative
    // answer logs a level 1 warning and prints as Off.
    Fake().results["GetVADStatus"] = -1;
    engine.SetSrtp(true);
    EXPECT_TRUE(engine.SetSendDestination("127.0.0.9", 5002));
    EXPECT_TRUE(engine.StartSend());
    EXPECT_TRUE(engine.StopSend());
    EXPECT_THAT(FakeCalls(), ElementsAre("SetSendPort(3,5002,0)", "SetSendIP(3,\"127.0.0.9\")",
                                         "EnableSRTPSend(3,1,30,0,0,0,1)", "StartSend(3)",
                                         "GetECStatus()", "GetAGCStatus()", "GetNRStatus()",
                                         "GetVADStatus(3)", "StopSend(3)", "DisableSRTPSend(3)"));
    EXPECT_TRUE(log.Has("1|VoiceEngine not supported VAD!"));
    EXPECT_TRUE(log.Has("2|StartTX, AEC: On, AGC: Off, NoiseSupress: On, VAD: Off"));
}

TEST_F(GIPSShellIntfTest, SendFailuresLogTheirTexts) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    // Stored results persist, so each earlier failure is erased before the next step is tried.
    Fake().results["SetSendPort"] = 7;
    EXPECT_FALSE(engine.SetSendDestination("10.1.2.3", 5002));
    EXPECT_TRUE(log.Has("0|GS_GIPSVE_SetSendPort for channel 3, port 5002 fail, RetCode=7."));
    Fake().results.erase("SetSendPort");
    Fake().results["SetSendIP"] = 8;
    EXPECT_FALSE(engine.SetSendDestination("10.1.2.3", 5002));
    EXPECT_TRUE(log.Has("0|GS_GIPSVE_SetSendIP for channel 3, IP 10.1.2.3 fail, RetCode=8."));
    Fake().results["SetSendCodec"] = 9;
    TGIPSCodec codec;
    std::strcpy(codec.Name, "G729");
    EXPECT_FALSE(engine.SetSendCodec(codec));
    EXPECT_TRUE(log.Has("0|GS_GIPSVE_SetSendCodec for channel 3, codec G729 fail, ErrorCode=9."));
    Fake().results["StopSend"] = 4;
    EXPECT_FALSE(engine.StopSend());
    EXPECT_TRUE(log.Has("0|GS_GIPSVE_StopSend for channel 3 fail, ErrorCode=4."));
}

TEST_F(GIPSShellIntfTest, SoundDeviceBusyIsNotAnError) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    // With last error 8020 the call still returns false but logs nothing at level 0; any other
    // last error, such as 8009, is logged.
    Fake().results["SetSoundDevices"] = -1;
    Fake().lastError = 8020;
    EXPECT_FALSE(engine.SetSoundDevices(1, 2));
    EXPECT_THAT(log.Lines(), ::testing::Not(::testing::Contains(::testing::StartsWith("0|"))));
    Fake().lastError = 8009;
    EXPECT_FALSE(engine.SetSoundDevices(1, 2));
    EXPECT_TRUE(
        log.Has("0|GS_GIPSVE_SetSoundDevices MicDeviceID=1, SpkDeviceID=2 fail, LastError=8009."));
}

TEST_F(GIPSShellIntfTest, LocalPlaybackPassesOverABusyPlayout) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    // A StartPlayout that fails with last error 8020 is passed over: PlayPCM still runs and the
    // playback succeeds.
    Fake().results["StartPlayout"] = -1;
    Fake().lastError = 8020;
    int marker = -1;
    EXPECT_TRUE(engine.PlayFileLocally("/tmp/ring.wav", marker));
    EXPECT_EQ(marker, 0);
    EXPECT_THAT(FakeCalls(),
                ElementsAre("StartPlayout(3)", "PlayPCM(3,\"/tmp/ring.wav\",1,1,1.0,0,0)"));
    Fake().lastError = 8001;
    EXPECT_FALSE(engine.PlayFileLocally("/tmp/ring.wav", marker));
    EXPECT_TRUE(
        log.Has("0|GS_GIPSVE_StartPlayout for channel 3 fail, ErrorCode=-1, LastError=8001."));
    Fake().results.erase("StartPlayout");
    Fake().results["PlayPCM"] = 2;
    EXPECT_FALSE(engine.PlayFileLocally("/tmp/ring.wav", marker));
    EXPECT_TRUE(
        log.Has("0|GS_GIPSVE_PlayPCM for channel 3 fail, FileName=/tmp/ring.wav, RetCode=2."));
}

TEST_F(GIPSShellIntfTest, FileAsMicrophoneAndItsStop) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    int marker = -1;
    EXPECT_TRUE(engine.PlayFileAsMicrophone("/tmp/rb.wav", 1, marker, 1));
    EXPECT_EQ(marker, 0);
    EXPECT_TRUE(engine.StopFileAsMicrophone());
    EXPECT_TRUE(engine.StopFileLocally());
    EXPECT_TRUE(engine.SetRTCPCName("10001@ombrix"));
    EXPECT_THAT(FakeCalls(), ElementsAre("PlayPCMAsMicrophone(3,\"/tmp/rb.wav\",1,0,1,1.0)",
                                         "StopPlayingFileAsMicrophone(3)", "StopPlayingFile(3)",
                                         "SetRTCPCNAME(3,\"10001@ombrix\")"));
}

TEST_F(GIPSShellIntfTest, VolumesConvertBetweenPercentAndEngineScale) {
    struct Case {
        int percent, engine;
    };
    // A percentage maps to percent*255/100, truncated and capped at 255. For example 50 gives 127
    // (127.5 cut down), and 101 or 200 give 255.
    for (Case c : {Case{0, 0}, Case{20, 51}, Case{50, 127}, Case{99, 252}, Case{100, 255},
                   Case{101, 255}, Case{200, 255}})
        EXPECT_EQ(TGIPSVoiceEngine::PercentToVolume(c.percent), c.engine) << c.percent;
    // The reverse truncates too: 127*100/255 is about 49.8, so the value reads back as 49 and not
    // 50.
    for (Case c : {Case{0, 0}, Case{20, 51}, Case{49, 127}, Case{100, 255}})
        EXPECT_EQ(TGIPSVoiceEngine::VolumeToPercent(c.engine), c.percent) << c.engine;

    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    ResetFake();
    Fake().results["GetSpeakerVolume"] = 127;
    engine.SetSpeakerVolume(50);
    engine.SetMicVolume(120);
    // Setting 50 sends 127, and reading 127 back gives 49, so the round trip loses one percent.
    // The mic value of 120 is capped at 255.
    EXPECT_EQ(engine.GetSpeakerVolume(), 49);
    EXPECT_THAT(FakeCalls(),
                ElementsAre("SetSpeakerVolume(127)", "SetMicVolume(255)", "GetSpeakerVolume()"));
}

TEST_F(GIPSShellIntfTest, ProcessingStatesAndTheirWarnings) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    Fake().results["GetECStatus"] = 1;
    EXPECT_TRUE(engine.EchoCancel());
    Fake().results["GetECStatus"] = -1;
    EXPECT_FALSE(engine.EchoCancel());
    EXPECT_TRUE(log.Has("1|AEC(echo cancellation) functionality is not available."));
    Fake().results["GetAGCStatus"] = -1;
    EXPECT_FALSE(engine.GainControl());
    EXPECT_TRUE(log.Has("1|AGC functionality is not available."));
    ResetFake();
    engine.MuteMic(true);
    // MicMuted answers from the wrapper's own state: the call list holds no query after MuteMic.
    EXPECT_TRUE(engine.MicMuted());
    engine.SetVad(false);
    EXPECT_THAT(FakeCalls(), ElementsAre("MuteMic(3,1)", "SetVADStatus(3,0,0,0)"));
}

TEST_F(GIPSShellIntfTest, CodecLookupByPayloadType) {
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), true);
    TGIPSCodec codec;
    // The lookup searches the fake's codec list from ResetFake; 97 is not in that list.
    ASSERT_TRUE(engine.CodecByPayloadType(102, codec));
    EXPECT_STREQ(codec.Name, "OPUS-NB");
    EXPECT_FALSE(engine.CodecByPayloadType(97, codec));
}

TEST_F(GIPSShellIntfTest, KeyBufferStartsFromTheDefaultKeySetting) {
    TSrtpKey key{};
    key.fill(0x5A);
    // The default key is process-wide and copied into each engine built afterwards, so it is
    // restored at the end to keep other tests unaffected.
    const TSrtpKey before = DefaultSrtpKey();
    SetDefaultSrtpKey(key);
    TGIPSVoiceEngine engine(log.Method(), FakeApi(), false);
    EXPECT_EQ(engine.SrtpKey(), key);
    SetDefaultSrtpKey(before);
}

}  // namespace
}  // namespace morvandel::test
