#include "Codecs.h"

#include <cstring>
#include <new>
#include <vector>

#include "codecs/Registrations.h"

namespace voiceengine {

GS_CodecInst codecInst(int pt, const char* name, int freq, int pac, int rate) {
    GS_CodecInst c{};
    c.pltype = pt;
    std::strncpy(c.plname, name, sizeof(c.plname) - 1);
    c.plfreq = freq;
    c.pacsize = pac;
    c.channels = 1;
    c.rate = rate;
    return c;
}

namespace {

const std::vector<CodecSpec>& table() {
    // The engine's slots, in the order GS_GIPSVE_GetCodec lists them.
    // Never destroyed: a media thread may still look a codec up while the
    // process exits.
    using Table = std::vector<CodecSpec>;
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static const Table* const t = new (storage) Table{
        pcmuCodec(),
        pcmaCodec(),
        g729Codec(),
        // At 12 kbit/s the narrowband coder leaves a tone 15 dB from clean on 10 ms frames
        // (those of a 30 ms packet); at 24 kbit/s, 37 dB.
        opusCodec(102, "OPUS-NB", 8000, 240, 24000),
        opusCodec(103, "OPUS-WB", 16000, 480, 24000),
    };
    return *t;
}

}  // namespace

std::span<const CodecSpec> codecTable() {
    return table();
}

const CodecSpec* findCodec(int payloadType) {
    for (const auto& c : table())
        if (c.inst.pltype == payloadType) return &c;
    return nullptr;
}

bool validSendCodec(const GS_CodecInst& inst, const CodecSpec** spec) {
    const CodecSpec* c = findCodec(inst.pltype);
    if (!c || inst.plfreq != c->inst.plfreq) return false;
    if (inst.pacsize <= 0 || inst.pacsize % c->frameSamples != 0 ||
        inst.pacsize > c->maxPacketSamples)
        return false;
    if (spec) *spec = c;
    return true;
}

std::unique_ptr<Encoder> makeEncoder(const CodecSpec& spec, const GS_CodecInst& inst) {
    return spec.encoder(spec, inst);
}

std::unique_ptr<Decoder> makeDecoder(const CodecSpec& spec) {
    return spec.decoder(spec);
}

}  // namespace voiceengine
