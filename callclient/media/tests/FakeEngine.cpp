/*
 * Records every voice-engine API call as text in one process-wide state, so tests can check what
 * the engine wrapper asked for and in what order. MakeApi fills a TGIPSApi with captureless
 * lambdas, most of which go through Record: it formats "Name(arg,...)" with the Arg overloads,
 * appends it under the state's mutex and answers the result a test stored for that name, or 0. A
 * few entries answer from the state instead, such as the codec list, the last error and the
 * channel number. The state and the API table are each built once and outlive every test, so tests
 * call ResetFake between cases.
 */
#include "FakeEngine.h"

#include <cstring>

namespace morvandel::test {
namespace {

// Integers print in decimal; the overloads below take strings and floats.
template <typename T>
std::string Arg(T v) {
    return std::to_string(v);
}
// A null string prints as null and any other string is quoted, so SetRecPort with no addresses
// reads "SetRecPort(3,5000,0,null,null)".
std::string Arg(const char* s) {
    return s ? std::string("\"") + s + "\"" : "null";
}
// Exactly 1.0 prints as "1.0"; any other value takes std::to_string's six decimals, so 0.5 would
// read "0.500000".
std::string Arg(float f) {
    return f == 1.0f ? "1.0" : std::to_string(f);
}

// The fold puts a comma before every argument but the first, so Record("X", 3, 7) gives "X(3,7)"
// and Record("X") gives "X()". The text is built before the lock is taken; only the append and the
// lookup are guarded.
template <typename... A>
int Record(const char* name, A... args) {
    auto& f = Fake();
    std::string text = std::string(name) + "(";
    bool first = true;
    ((text += (first ? "" : ","), text += Arg(args), first = false), ...);
    text += ")";
    std::lock_guard lock(f.mutex);
    f.calls.push_back(text);
    auto it = f.results.find(name);
    return it == f.results.end() ? 0 : it->second;
}

// The name is read with strnlen up to the field's size, so a name that fills the field without a
// terminator is not read past its end.
int RecordCodec(const char* name, int ch, const TGIPSCodec* c) {
    std::string codec = std::to_string(c->PayloadType) + "/" +
                        std::string(c->Name, strnlen(c->Name, sizeof c->Name)) + "/" +
                        std::to_string(c->Frequency) + "/" + std::to_string(c->PacketSize) + "/" +
                        std::to_string(c->Channels) + "/" + std::to_string(c->Rate);
    return Record(name, ch, codec.c_str());
}

// Only the integer arguments reach the call text; the key bytes are copied to lastKey for tests to
// compare.
int RecordKey(const char* name, int ch, int a, int b, int c, int d, int e, int f,
              const unsigned char* key) {
    {
        // The lock is released before Record runs, because Record takes the same mutex and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(Fake().mutex);
        std::memcpy(Fake().lastKey.data(), key, kSrtpKeySize);
    }
    return Record(name, ch, a, b, c, d, e, f);
}

// The name is cut to one less than the field's size, and Channels is always 1.
TGIPSCodec Codec(int pt, const char* name, int freq, int pac) {
    TGIPSCodec c;
    c.PayloadType = pt;
    std::strncpy(c.Name, name, sizeof c.Name - 1);
    c.Frequency = freq;
    c.PacketSize = pac;
    c.Channels = 1;
    return c;
}

TGIPSApi MakeApi() {
    TGIPSApi a;
    a.Init = [](int p1, int p2, int p3, int p4, int p5, int p6) {
        return Record("Init", p1, p2, p3, p4, p5, p6);
    };
    a.Terminate = [] { return Record("Terminate"); };
    a.SetTrace = [](int v) { return Record("SetTrace", v); };
    a.SetNetworkStatus = [](int v) { return Record("SetNetworkStatus", v); };
    a.GetLastError = [] {
        std::lock_guard lock(Fake().mutex);
        return Fake().lastError;
    };
    // A stored result of 0 means success and answers the channel number in the state (3 after a
    // reset); any other stored result is returned as it is, so a test fails the call by storing
    // -1.
    a.CreateChannel = [] {
        int r = Record("CreateChannel");
        return r == 0 ? Fake().channel : r;
    };
    // GetNofCodecs, GetCodec and GetLastError are not recorded, so the lookups they serve leave no
    // trace in the call list.
    a.GetNofCodecs = [] {
        std::lock_guard lock(Fake().mutex);
        return int(Fake().codecs.size());
    };
    a.GetCodec = [](int i, TGIPSCodec* c) {
        std::lock_guard lock(Fake().mutex);
        if (i < 0 || size_t(i) >= Fake().codecs.size()) return -1;
        *c = Fake().codecs[size_t(i)];
        return 0;
    };
    // The hook is copied under the lock and run after it is released, so it may call back into the
    // fake without deadlocking. It runs before the call is recorded.
    a.SetSendCodec = [](int ch, const TGIPSCodec* c) {
        std::function<void()> during;
        {
            std::lock_guard lock(Fake().mutex);
            during = Fake().duringSetSendCodec;
        }
        if (during) during();
        return RecordCodec("SetSendCodec", ch, c);
    };
    a.SetRecPayloadType = [](int ch, const TGIPSCodec* c) {
        return RecordCodec("SetRecPayloadType", ch, c);
    };
    a.SetDTMFPayloadType = [](int ch, int pt) { return Record("SetDTMFPayloadType", ch, pt); };
    a.SetECStatus = [](int v) { return Record("SetECStatus", v); };
    a.GetECStatus = [] { return Record("GetECStatus"); };
    a.SetAGCStatus = [](int v) { return Record("SetAGCStatus", v); };
    a.GetAGCStatus = [] { return Record("GetAGCStatus"); };
    a.SetNRStatus = [](int v) { return Record("SetNRStatus", v); };
    a.GetNRStatus = [] { return Record("GetNRStatus"); };
    a.SetVADStatus = [](int ch, int on, int m, int d) {
        return Record("SetVADStatus", ch, on, m, d);
    };
    a.GetVADStatus = [](int ch) { return Record("GetVADStatus", ch); };
    a.SetSoundDevices = [](int m, int s, int r1, int r2) {
        return Record("SetSoundDevices", m, s, r1, r2);
    };
    a.SetSpeakerVolume = [](int v) { return Record("SetSpeakerVolume", v); };
    a.GetSpeakerVolume = [] { return Record("GetSpeakerVolume"); };
    a.SetMicVolume = [](int v) { return Record("SetMicVolume", v); };
    a.GetMicVolume = [] { return Record("GetMicVolume"); };
    a.MuteMic = [](int ch, int on) { return Record("MuteMic", ch, on); };
    // The call is recorded even when the port is in boundElsewhere; such a port answers -1
    // whatever result is stored.
    a.SetRecPort = [](int ch, int port, int rtcp, const char* ip, const char* mc) {
        const int r = Record("SetRecPort", ch, port, rtcp, ip, mc);
        std::lock_guard lock(Fake().mutex);
        return Fake().boundElsewhere.count(port) ? -1 : r;
    };
    a.StartListen = [](int ch) { return Record("StartListen", ch); };
    a.StopListen = [](int ch) { return Record("StopListen", ch); };
    a.StartPlayout = [](int ch) { return Record("StartPlayout", ch); };
    a.StopPlayout = [](int ch) { return Record("StopPlayout", ch); };
    a.SetSendPort = [](int ch, int port, int rtcp) {
        return Record("SetSendPort", ch, port, rtcp);
    };
    a.SetSendIP = [](int ch, const char* ip) { return Record("SetSendIP", ch, ip); };
    a.StartSend = [](int ch) { return Record("StartSend", ch); };
    a.StopSend = [](int ch) { return Record("StopSend", ch); };
    a.EnableRTCP = [](int ch, int on) { return Record("EnableRTCP", ch, on); };
    a.SetRTCPCNAME = [](int ch, const char* n) { return Record("SetRTCPCNAME", ch, n); };
    a.EnableSRTPSend = [](int ch, int a1, int a2, int a3, int a4, int a5, int a6,
                          const unsigned char* k) {
        return RecordKey("EnableSRTPSend", ch, a1, a2, a3, a4, a5, a6, k);
    };
    a.DisableSRTPSend = [](int ch) { return Record("DisableSRTPSend", ch); };
    a.EnableSRTPReceive = [](int ch, int a1, int a2, int a3, int a4, int a5, int a6,
                             const unsigned char* k) {
        return RecordKey("EnableSRTPReceive", ch, a1, a2, a3, a4, a5, a6, k);
    };
    a.DisableSRTPReceive = [](int ch) { return Record("DisableSRTPReceive", ch); };
    a.PlayPCM = [](int ch, const char* f, int loop, int fmt, float v, int s, int e) {
        return Record("PlayPCM", ch, f, loop, fmt, v, s, e);
    };
    a.StopPlayingFile = [](int ch) { return Record("StopPlayingFile", ch); };
    a.PlayPCMAsMicrophone = [](int ch, const char* f, int loop, int mix, int fmt, float v) {
        return Record("PlayPCMAsMicrophone", ch, f, loop, mix, fmt, v);
    };
    a.StopPlayingFileAsMicrophone = [](int ch) {
        return Record("StopPlayingFileAsMicrophone", ch);
    };
    return a;
}

}  // namespace

// A function-local static, built on first use and shared by every test in the process.
FakeEngineState& Fake() {
    static FakeEngineState state;
    return state;
}

// Puts the state back to its defaults: an empty record, no stored results, channel 3, last error
// 0, a zeroed key and no SetSendCodec hook.
void ResetFake() {
    auto& f = Fake();
    std::lock_guard lock(f.mutex);
    f.calls.clear();
    f.results.clear();
    f.boundElsewhere.clear();
    f.lastError = 0;
    f.channel = 3;
    f.codecs = {Codec(0, "PCMU", 8000, 160), Codec(18, "G729", 8000, 160),
                Codec(102, "OPUS-NB", 8000, 240), Codec(103, "OPUS-WB", 16000, 480)};
    f.lastKey = {};
    f.duringSetSendCodec = nullptr;
}

// Built once; the lambdas read the state through Fake() at call time, so a reset needs no new
// table.
const TGIPSApi& FakeApi() {
    static const TGIPSApi api = MakeApi();
    return api;
}

// Returns a copy taken under the lock, so a caller can read it while the engine keeps calling.
std::vector<std::string> FakeCalls() {
    std::lock_guard lock(Fake().mutex);
    return Fake().calls;
}

// rfind with position 0 tests for a prefix, so "EnableSRTP" matches both EnableSRTPSend and
// EnableSRTPReceive calls.
std::vector<std::string> FakeCallsOf(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : FakeCalls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

}  // namespace morvandel::test
