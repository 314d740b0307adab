#include "Resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <stdexcept>

namespace voiceengine {

Resampler::Resampler(int inRate, int outRate) : inRate_(inRate), outRate_(outRate) {
    if (inRate_ == outRate_) return;
    int err = 0;
    // The library's VoIP quality: a shorter filter than its default, 2 ms less delay each way
    // for the narrowband codecs, and no loss in their telephone band.
    state_ = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate),
                                  SPEEX_RESAMPLER_QUALITY_VOIP, &err);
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
    // Through a buffer on the stack, so that the output is appended as it comes: no
    // zero-filled room to give back.
    constexpr size_t kBuffer = 1024, kSlack = 16;
    int16_t buffer[kBuffer];
    const size_t chunk =
        std::max<size_t>(1, (kBuffer - kSlack) * size_t(inRate_) / size_t(outRate_));
    for (size_t at = 0; at < in.size();) {
        spx_uint32_t inLen = spx_uint32_t(std::min(chunk, in.size() - at));
        spx_uint32_t outLen = spx_uint32_t(kBuffer);
        speex_resampler_process_int(state_, 0, in.data() + at, &inLen, buffer, &outLen);
        out.insert(out.end(), buffer, buffer + outLen);
        if (inLen == 0) break;  // the library took nothing: it will take nothing more
        at += inLen;
    }
}

}  // namespace voiceengine
