#include "tone_detector.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pelkomora {

namespace {

// Phase increments per sample: int(frequency * 65536 / 8000); columns first, then rows.
constexpr uint32_t kIncrement[8] = {9904, 10944, 12099, 13377, 5709, 6307, 6979, 7708};

constexpr float kSampleScale = 3.0518509e-05f;  // nearest float to 1/32767
constexpr int kBlockReload = 80;
constexpr float kMinShare = 0.05f;

struct CosineTable {
    std::array<float, 1024> v{};
    CosineTable() {
        for (int i = 0; i < 1024; ++i) {
            v[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * i / 1024.0));
        }
        // Quarter and three-quarter turns are exactly zero.
        v[256] = 0.0f;
        v[768] = 0.0f;
    }
};

const CosineTable& Cosines() {
    static const CosineTable table;
    return table;
}

// Index of the strongest of four powers, or -1 when none stands out clearly.
int Pick(const float* p) {
    int best = -1;
    float largest = 0.0f;
    for (int i = 0; i < 4; ++i) {
        if (p[i] > largest) {
            largest = p[i];
            best = i;
        }
    }
    if (best < 0) return -1;
    const float limit = largest * 0.1f;
    for (int i = 0; i < 4; ++i) {
        if (i != best && p[i] > limit) return -1;
    }
    return best;
}

// Ends the current block; returns the character index of the block or -1.
int CloseBlock(ToneDetectorState& s) {
    const float e = s.Energy[0] + s.Energy[1] + s.Energy[2] + s.Energy[3];
    float v[16];
    for (int j = 0; j < 16; ++j) v[j] = s.Acc[0][j] + s.Acc[1][j] + s.Acc[2][j] + s.Acc[3][j];
    float p[8];
    for (int k = 0; k < 8; ++k) p[k] = v[k] * v[k] + v[8 + k] * v[8 + k];

    s.Energy[3] = s.Energy[2];
    s.Energy[2] = s.Energy[1];
    s.Energy[1] = s.Energy[0];
    s.Energy[0] = 0.0f;
    std::memmove(&s.Acc[1][0], &s.Acc[0][0], sizeof(float) * 16 * 3);
    std::memset(&s.Acc[0][0], 0, sizeof(float) * 16);

    const float strength = e * 160.0f;
    const int column = Pick(&p[0]);
    const int row = Pick(&p[4]);
    if (column < 0 || row < 0) return -1;
    if (p[4 + row] + p[column] < 0.4f * strength || strength < 80.0f) return -1;
    // A lone tone leaks a little into the other group, and where the leaks into
    // the rest of that group cancel, pick() takes the leak as a tone. Each tone of
    // a real pair carries a share of the energy (about half; 0.05 still allows
    // some 12 dB between the two), a leak about a thousandth.
    if (p[4 + row] < kMinShare * strength || p[column] < kMinShare * strength) return -1;
    return row * 4 + column;
}

}  // namespace

void ResetToneDetector(ToneDetectorState& state) {
    std::memset(&state, 0, sizeof(state));
    Cosines();
}

int DetectTones(ToneDetectorState& s, const int16_t* samples, size_t count, char* out,
                int& outCount, int capacity) {
    const float* cosine = Cosines().v.data();
    int appended = 0;
    for (size_t n = 0; n < count; ++n) {
        const float x = static_cast<float>(samples[n]) * kSampleScale;
        s.Energy[0] += x * x;
        for (int k = 0; k < 8; ++k) {
            const uint32_t phase = static_cast<uint32_t>(s.Phase[k]);
            s.Acc[0][k] += x * cosine[(phase >> 6) & 1023];
            s.Acc[0][8 + k] += x * cosine[((phase - 0x4000u) >> 6) & 1023];
            s.Phase[k] = static_cast<int32_t>(phase + kIncrement[k]);
        }
        const int32_t old = s.Countdown;
        s.Countdown = old - 1;
        if (old > 0) continue;
        s.Countdown = kBlockReload;
        const int result = CloseBlock(s);
        if (result != s.LastIndex && result != -1 && outCount < capacity) {
            out[outCount++] = kToneDigits[result];
            ++appended;
        }
        s.LastIndex = result;
    }
    return appended;
}

std::string DetectTones(ToneDetectorState& state, const int16_t* samples, size_t count) {
    std::string found;
    char buffer[128];
    size_t done = 0;
    // Bounded chunks keep each call within the output buffer.
    while (done < count) {
        const size_t chunk = std::min<size_t>(count - done, 4000);
        int n = 0;
        DetectTones(state, samples + done, chunk, buffer, n, static_cast<int>(sizeof(buffer)));
        found.append(buffer, static_cast<size_t>(n));
        done += chunk;
    }
    return found;
}

}  // namespace pelkomora
