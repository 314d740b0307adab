// Writes the program's tone recordings (8 kHz, mono, 16-bit PCM) into a folder:
// call-progress tones as one cadence period each, so that looping them gives
// the cadence, and short touch-tone pairs for the keys.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sound/WavFile.h"

namespace {

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

struct Segment {
    double f1, f2;  // 0: silence
    int ms;
};

// Each segment restarts its phase at t = 0. Two-tone segments are averaged so the sum stays within
// ±1, and level 0.25 puts the peak near 8192.
std::vector<int16_t> Render(const std::vector<Segment>& segments, double level = 0.25) {
    std::vector<int16_t> out;
    for (const Segment& s : segments) {
        // 500 ms at 8000 Hz gives 4000 samples.
        const int n = s.ms * kRate / 1000;
        // Edges are 40 samples long, or a quarter of a very short segment.
        const int fade = std::min(n / 4, kRate / 200);  // 5 ms edges, no clicks
        for (int i = 0; i < n; ++i) {
            double v = 0;
            if (s.f1 > 0) {
                const double t = double(i) / kRate;
                v = std::sin(2 * kPi * s.f1 * t) + (s.f2 > 0 ? std::sin(2 * kPi * s.f2 * t) : 0);
                v *= s.f2 > 0 ? 0.5 : 1.0;
                if (i < fade) v *= double(i) / fade;
                // The fade-out reaches exactly 0 on the last sample, since n-i-1 is 0 there.
                if (n - i <= fade) v *= double(n - i - 1) / fade;
            }
            out.push_back(int16_t(std::lround(v * level * 32767)));
        }
    }
    return out;
}

bool Write(const std::string& folder, const std::string& name, std::vector<int16_t> samples) {
    platform::sound::WavData wav{kRate, 1, std::move(samples)};
    std::string error;
    // Writes <folder>/<name>.wav and reports the reason on failure, and later files are still
    // tried.
    if (!platform::sound::writeWavFile(folder + "/" + name + ".wav", wav, &error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        // Exit code 2 means bad usage, and 1 means at least one file failed.
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    ok &= Write(dir, "DIALTONE", Render({{350, 440, 500}}));
    ok &= Write(dir, "REDIALTONE", Render({{350, 440, 100}, {0, 0, 100}, {350, 440, 100}}));
    ok &= Write(dir, "BUSYTONE1", Render({{480, 620, 500}, {0, 0, 500}}));
    ok &= Write(dir, "BUSYTONE2", Render({{480, 620, 250}, {0, 0, 250}}));
    ok &= Write(dir, "RETURNTONE", Render({{440, 480, 1000}, {0, 0, 2000}}));
    ok &= Write(dir, "DEFAULTRING",
                Render({{1000, 1250, 400}, {0, 0, 200}, {1000, 1250, 400}, {0, 0, 1000}}));
    // Touch-tone pairs: rows 697/770/852/941 Hz, columns 1209/1336/1477 Hz.
    const double rows[] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941};
    // Indexed like the key names: KEY0 uses 941/1336, KEYA 941/1209 and KEYB 941/1477, which are
    // the '*' and '#' positions on the pad.
    const double cols[] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1477};
    const char* names[] = {"KEY0", "KEY1", "KEY2", "KEY3", "KEY4", "KEY5",
                           "KEY6", "KEY7", "KEY8", "KEY9", "KEYA", "KEYB"};
    for (int k = 0; k < 12; ++k) ok &= Write(dir, names[k], Render({{rows[k], cols[k], 120}}));
    return ok ? 0 : 1;
}
