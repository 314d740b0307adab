#include "Resampler.h"

#include <speex/speex_resampler.h>

#include <stdexcept>

namespace voiceengine {

Resampler::Resampler(int inRate, int outRate) : inRate_(inRate), outRate_(outRate) {
    if (inRate_ == outRate_) return;
    int err = 0;
    state_ = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), 4, &err);
    if (!state_) throw std::runtime_error("resampler");
}

Resampler::~Resampler() {
    if (state_) speex_resampler_destroy(state_);
}

void Resampler::process(std::span<const int16_t> in, std::vector<int16_t>& out) {
    if (!state_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    const size_t base = out.size();
    const size_t room = in.size() * size_t(outRate_) / size_t(inRate_) + 16;
    out.resize(base + room);
    spx_uint32_t inLen = spx_uint32_t(in.size());
    spx_uint32_t outLen = spx_uint32_t(room);
    speex_resampler_process_int(state_, 0, in.data(), &inLen, out.data() + base, &outLen);
    out.resize(base + outLen);
}

}  // namespace voiceengine
