#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace voiceengine {

// Mono resampler between two fixed rates (speexdsp); a pass-through when they match.
class Resampler {
public:
    Resampler(int inRate, int outRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    // Appends the converted samples to out.
    void process(std::span<const int16_t> in, std::vector<int16_t>& out);

private:
    int inRate_;
    int outRate_;
    SpeexResamplerState_* state_ = nullptr;
};

}  // namespace voiceengine
