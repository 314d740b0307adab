// The endpoint's line pool: TLines behind the endpoint's seam.
#include "lines/LinePoolGlue.h"

#include "Endpoints.h"
#include "Seams.h"
#include "lines/LineMgmts.h"

namespace morvandel {
namespace {

// Adapts the endpoint's ILinePool seam onto one TLines instance. Every per-call operation and
// every device or engine setting is addressed to line index 0 of that instance.
class TLinePool : public ILinePool {
public:
    // The lambdas hold the endpoint by reference, so the endpoint must outlive this pool and the
    // TLines it owns; events and outgoing packets from TLines come back through them.
    TLinePool(TEndpoint& endpoint, const LinePoolParams& p) {
        TLinesParams lp;
        lp.LineCount = p.lineCount;
        lp.Ticks = p.ticks;
        lp.Relayed = p.relayed;
        lp.RelayUser = p.relayUser;
        lp.RelayPassword = p.relayPassword;
        lp.RelayPort = p.relayPort;
        lp.ServerHost = p.serverHost;
        lp.ServerPort = p.serverPort;
        lp.Log = endpoint.GetLogMethod();
        TLinesHost host;
        host.RaiseEvent = [&endpoint](int32_t id, const void* data, int32_t len) {
            endpoint.RaiseEvent(id, data, len);
        };
        host.SendPacket = [&endpoint](const uint8_t* packet, size_t len) {
            endpoint.SendPacket(packet, len);
        };
        lines_ = std::make_unique<TLines>(std::move(lp), std::move(host));
        // Runs only after lines_ exists, because Update writes into it. It applies the settings
        // that can change later (key, endpoint id, server host, terminal id) through the same path
        // as any later update.
        Update(p);
    }

    // Destroying the pool first stops the lines and then waits for them, so no lines callback runs
    // into an endpoint that is going away.
    ~TLinePool() override { Stop(); }

    void Update(const LinePoolParams& p) override {
        lines_->SetSecret(p.key.data());
        lines_->SetEndpointId(p.endpointId);
        lines_->SetServerHost(p.serverHost);
        lines_->SetTerminalId(p.terminalId);
    }
    void Enqueue(const uint8_t* packet, size_t len) override { lines_->Enqueue(packet, len); }
    void HangupAll(int32_t) override { lines_->HangupAll(); }
    void Stop() override {
        // The stop request goes out before WaitFor; waiting first would block on lines that were
        // never told to stop.
        lines_->Stop();
        lines_->WaitFor();
    }
    int MakeCall(const std::string& caller, const std::string& called) override {
        return lines_->MakeCall(caller, called);
    }
    int AnswerCall(bool accept) override {
        // A refusal passes accept 0 with REASON_REFUSED (25); when accepting, the same reason is
        // passed but the call is taken.
        return lines_->Answer(0, accept ? 1 : 0, REASON_REFUSED);
    }
    // A host hangup is always reported with REASON_LOCAL_HANGUP (18).
    int HangupCall() override { return lines_->Hangup(0, REASON_LOCAL_HANGUP); }
    int AcceptModeChange(uint8_t codec, uint16_t param, uint8_t flag) override {
        return lines_->AcceptModeChange(0, codec, param, flag);
    }
    int RefusedModeChange(int32_t reason) override { return lines_->RefuseModeChange(0, reason); }
    int RequestModeChange(uint8_t codec, uint16_t param, uint8_t flag) override {
        return lines_->RequestModeChange(0, codec, param, flag);
    }
    int UserInput(uint8_t key) override { return lines_->UserInput(0, key); }
    void SetCodecOn(uint8_t codec, uint8_t packetTime, bool vad, bool srtp) override {
        lines_->SetCodecOn(codec, packetTime, vad ? 1 : 0, srtp ? 1 : 0);
    }
    void SetCodecOff(uint8_t codec) override { lines_->SetCodecOff(codec); }
    void SetVoiceEngineParam(int32_t index, int32_t value, int32_t extra) override {
        lines_->SetVoiceEngineParam(0, index, value, extra);
    }
    void SetMicrophoneDevice(int32_t device) override { lines_->SetMicDevice(0, device); }
    void SetMicrophoneVolume(int32_t volume) override { lines_->SetMicVolume(0, volume); }
    void SetSpeakerDevice(int32_t device) override { lines_->SetSpeakerDevice(0, device); }
    void SetSpeakerVolume(int32_t volume) override { lines_->SetSpeakerVolume(0, volume); }
    void SetRingbackFile(const std::string& file) override { lines_->SetRingbackFile(0, file); }
    void BindNumber(bool add, const std::string& number) override {
        lines_->BindNumber(0, add ? 1 : 0, number);
    }

private:
    // Set once in the constructor and never reset, so every method may dereference it.
    std::unique_ptr<TLines> lines_;
};

}  // namespace

void InstallCallLines() {
    // An already installed factory is left in place, so a repeated call changes nothing.
    if (GetLinePoolFactory()) return;
    SetLinePoolFactory([](TEndpoint& endpoint, const LinePoolParams& params) {
        return std::make_shared<TLinePool>(endpoint, params);
    });
}

}  // namespace morvandel
