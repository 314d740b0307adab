// Arbitrary bytes through every call-packet decoder. The input is signed with
// the test key first (when it has room for a header) so the decoders' own
// checks run to the end, and whatever a decoder accepts is handed to a call
// line in its current state, as the pool would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/RadiusDef.h"
#include "lines/ConnectionCtrls.h"
#include "lines/LineCtrls.h"

using namespace morvandel;

namespace {

const uint8_t kKey[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};

struct Harness {
    TConnectionARQ arq;
    TConnectionCRQ crq;
    TConnectionDRQ drq;
    TConnectionSetup setup;
    TConnectionSetup2 setup2;
    TConnectionAlerting alerting;
    TConnectionStart start;
    TConnectionModeChange mode;
    TConnectionUserInput ui;
    TConnectionIRQ irq;
    std::unique_ptr<TLine> line;

    Harness() {
        for (jx::TPackageCtrl* c : std::initializer_list<jx::TPackageCtrl*>{
                 &arq, &crq, &drq, &setup, &setup2, &alerting, &start, &mode, &ui, &irq})
            c->SetSecret(kKey);
        TLineConfig cfg;
        line = std::make_unique<TLine>(std::move(cfg), TLineEvents{});
        line->SetSecret(kKey);
        line->SetTerminalId(8002);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    // Exactly the input's size, plus room to sign in place.
    std::vector<uint8_t> buf(data, data + size);
    if (size >= jx::PACKET_HEADER_SIZE && size <= jx::PACKET_MAX_SIGNED) {
        buf.resize(size + jx::PACKET_KEY_SIZE);
        jx::PutBE16(buf.data() + jx::PKT_LENGTH, static_cast<uint16_t>(size));
        jx::Sign(buf.data(), size, kKey);
        buf.resize(size);
        buf.shrink_to_fit();
    }
    const uint8_t* p = buf.data();
    const uint8_t code = size ? p[0] : 0;
    const uint8_t id = size > 1 ? p[1] : 0;
    TLine& line = *h.line;

    if (h.arq.Decode(p, size) == 0) (code & 1) ? line.DoARJ(h.arq) : line.DoACF(h.arq);
    if (h.crq.Decode(p, size) == 0 && line.TakeOffer(h.crq.Body()) == 0) line.Hangup(18);
    if (h.drq.Decode(p, size) == 0) line.DoDRQ(code, h.drq);
    if (h.setup.Decode(p, size) == 0) line.DoSetupReply(code, h.setup);
    if (h.setup2.Decode(p, size) == 0) line.DoSetup2Reply(code, h.setup2);
    if (h.alerting.Decode(p, size) == 0) {
        line.DoAlertingReq(id, h.alerting);
        line.DoAlertingAck(h.alerting);
    }
    if (h.start.Decode(p, size) == 0) {
        line.DoStartReq(id, h.start);
        line.DoStartAck(h.start);
    }
    if (h.mode.Decode(p, size) == 0) {
        line.DoModeChangeReq(h.mode);
        line.DoModeChangeAck(h.mode);
    }
    if (h.ui.Decode(p, size) == 0) line.DoUserInput(h.ui);
    (void)h.irq.Decode(p, size);

    // Keep the line moving between calls so later inputs meet other states.
    if (line.State() == lsIdle && (code & 3) == 0) line.MakeCall("8001", "8002", TSessionId{});
    return 0;
}
