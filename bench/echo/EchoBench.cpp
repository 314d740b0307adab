// Echo control side by side on one echo path: speexdsp's canceller as the voice engine runs
// it, and the WebRTC audio processing module (its canceller and its mobile canceller), each
// with its noise suppressor on as the engine's default is. Prints, per canceller: echo
// return loss enhancement with the far end alone, after double talk and on the first two
// seconds; how much of the near talker survives double talk; and CPU per call-minute
// (median and min–max of several runs, the cancellers taking turns). Asserts nothing.
// Usage: echo_bench [runs]   (default 5)
//
// The recording is made here, the same for every canceller: two synthetic talkers (pulse
// trains through moving formants, in syllables), a room whose echo comes back 10 dB down
// 30 ms late with a 60 ms tail, and a faint noise floor. 40 s at 16 kHz:
//   0-20 s far end alone, 20-30 s double talk, 30-35 s near end alone, 35-40 s far end alone.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 100;  // 10 ms, as the engine hands its frames
constexpr int kSeconds = 40;
constexpr int kSamples = kRate * kSeconds;
constexpr int kEchoDelay = kRate * 30 / 1000;
constexpr int kEchoTailLength = kRate * 60 / 1000;
constexpr int kEngineTail = kRate / 5;  // the engine's 200 ms
constexpr double kPi = 3.14159265358979323846;

struct Segment {
    double from, to;
};
// The last 50 ms may be left over by blocks that do not divide the recording: not judged.
constexpr Segment kConverged{5, 20}, kDoubleTalk{20, 30}, kNearAlone{30, 35}, kAfter{36, 39.95},
    kOnset{0, 2};

// A talker: a pulse train at a wandering pitch through three formant resonators that move
// per syllable, with syllables of 150-400 ms and pauses between them. Active only inside
// the given spans.
std::vector<float> Talker(uint32_t seed, double pitch, std::vector<Segment> spans) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<float> out(kSamples, 0.f);
    double phase = 0;
    int sample = 0;
    while (sample < kSamples) {
        const int syllable = int(kRate * (0.15 + 0.25 * u(rng)));
        const int pause = int(kRate * (0.05 + 0.15 * u(rng)));
        const double f[3] = {300 + 500 * u(rng), 900 + 1300 * u(rng), 2300 + 900 * u(rng)};
        const double p0 = pitch * (0.85 + 0.3 * u(rng));
        // Two-pole resonators, one per formant.
        double a1[3], a2[3], y1[3] = {}, y2[3] = {};
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-kPi * 90.0 / kRate);
            a1[k] = 2 * r * std::cos(2 * kPi * f[k] / kRate);
            a2[k] = -r * r;
        }
        for (int i = 0; i < syllable && sample < kSamples; ++i, ++sample) {
            const double t = double(sample) / kRate;
            bool on = false;
            for (const auto& s : spans) on |= t >= s.from && t < s.to;
            phase += p0 * (1 + 0.05 * std::sin(2 * kPi * 3 * t)) / kRate;
            double x = 0;
            if (phase >= 1) {
                phase -= 1;
                x = 1;
            }
            x += 0.02 * (u(rng) - 0.5);  // breath
            double y = 0;
            for (int k = 0; k < 3; ++k) {
                const double v = x + a1[k] * y1[k] + a2[k] * y2[k];
                y2[k] = y1[k];
                y1[k] = v;
                y += v / (k + 1);
            }
            const double envelope = std::sin(kPi * i / syllable);
            out[size_t(sample)] = on ? float(y * envelope) : 0.f;
        }
        sample += pause;
    }
    // Speech at about -20 dBFS where it talks.
    double e = 0;
    int n = 0;
    for (float v : out)
        if (v != 0) e += double(v) * v, ++n;
    const double scale = 3300.0 / std::sqrt(e / std::max(n, 1));
    for (float& v : out) v = float(v * scale);
    return out;
}

struct Recording {
    std::vector<int16_t> far, mic;
    std::vector<float> near;  // the near talker alone, as the microphone took it
};

int16_t Clip(double v) {
    return int16_t(std::clamp(v, -32768.0, 32767.0));
}

Recording Record() {
    Recording r;
    const auto far = Talker(7, 120, {{0, 30}, {35, 40}});
    r.near = Talker(11, 210, {{20, 35}});
    // The room: a direct path and an exponentially decaying diffuse tail, 10 dB down in all.
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> h(static_cast<size_t>(kEchoTailLength));
    for (size_t i = 0; i < h.size(); ++i) h[i] = g(rng) * std::exp(-double(i) / (kRate * 0.015));
    h[0] = 2.5;
    double norm = 0;
    for (double v : h) norm += v * v;
    for (double& v : h) v *= std::sqrt(0.1 / norm);
    r.far.resize(kSamples);
    r.mic.resize(kSamples);
    std::normal_distribution<double> floor(0, 10);  // about -70 dBFS
    for (int i = 0; i < kSamples; ++i) {
        r.far[size_t(i)] = Clip(far[size_t(i)]);
        double echo = 0;
        for (int k = 0; k < kEchoTailLength; ++k) {
            const int j = i - kEchoDelay - k;
            if (j < 0) break;
            echo += h[size_t(k)] * far[size_t(j)];
        }
        r.mic[size_t(i)] = Clip(echo + r.near[size_t(i)] + floor(rng));
    }
    return r;
}

// One canceller: fed the far end's frame (what the speaker plays) and then the microphone's
// frame, which it cleans in place.
struct Canceller {
    explicit Canceller(int samples = kFrame) : frame(samples) {}
    virtual ~Canceller() = default;
    const int frame;  // samples per call
    virtual void Process(const int16_t* far, int16_t* mic) = 0;
};

// As the voice engine runs it: canceller, then the preprocessor with the echo state for
// residual echo and noise suppression.
class Speex : public Canceller {
public:
    Speex(bool preprocess, int frame = kFrame, int tail = kEngineTail) : Canceller(frame) {
        echo_ = speex_echo_state_init(frame, tail);
        int rate = kRate;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (preprocess) {
            pre_ = speex_preprocess_state_init(frame, kRate);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
            int on = 1, off = 0;
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
        }
    }
    ~Speex() override {
        if (pre_) speex_preprocess_state_destroy(pre_);
        speex_echo_state_destroy(echo_);
    }
    void Process(const int16_t* far, int16_t* mic) override {
        int16_t out[6 * kFrame];
        speex_echo_cancellation(echo_, mic, far, out);
        std::copy_n(out, frame, mic);
        if (pre_) speex_preprocess_run(pre_, mic);
    }

private:
    SpeexEchoState* echo_ = nullptr;
    SpeexPreprocessState* pre_ = nullptr;
};

class Webrtc : public Canceller {
public:
    explicit Webrtc(bool mobile) {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        if (mobile) {
            apm_->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone);
            apm_->echo_control_mobile()->Enable(true);
        } else {
            apm_->echo_cancellation()->set_suppression_level(
                webrtc::EchoCancellation::kModerateSuppression);
            apm_->echo_cancellation()->Enable(true);
        }
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm_->noise_suppression()->Enable(true);
        for (auto* f : {&far_, &near_}) {
            f->sample_rate_hz_ = kRate;
            f->num_channels_ = 1;
            f->samples_per_channel_ = kFrame;
        }
    }
    void Process(const int16_t* far, int16_t* mic) override {
        std::copy_n(far, kFrame, far_.data_);
        apm_->ProcessReverseStream(&far_);
        std::copy_n(mic, kFrame, near_.data_);
        apm_->set_stream_delay_ms(kEchoDelay * 1000 / kRate);
        apm_->ProcessStream(&near_);
        std::copy_n(near_.data_, kFrame, mic);
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame far_, near_;
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Energy(const std::vector<float>& x, Segment s, const std::vector<int16_t>* mask = nullptr) {
    double e = 0;
    for (size_t i = size_t(s.from * kRate); i < size_t(s.to * kRate); ++i)
        if (!mask || (*mask)[i] != 0) e += double(x[i]) * x[i];
    return e;
}

double Db(double ratio) {
    return 10 * std::log10(std::max(ratio, 1e-12));
}

struct Figures {
    double erle = 0, erleOnset = 0, erleAfter = 0, nearKept = 0, nearFidelity = 0,
           nearAloneKept = 0;
    std::vector<double> cpuPerMinute;
};

// One pass of the recording through a new canceller: its output and its CPU per call-minute.
double Run(const Recording& r, const std::function<std::unique_ptr<Canceller>()>& make,
           std::vector<float>* out) {
    auto canceller = make();
    std::vector<int16_t> buf(r.mic);
    const double t0 = ThreadCpuSeconds();
    for (int at = 0; at + canceller->frame <= kSamples; at += canceller->frame)
        canceller->Process(r.far.data() + at, buf.data() + at);
    const double t1 = ThreadCpuSeconds();
    if (out) std::copy(buf.begin(), buf.end(), out->begin());
    return (t1 - t0) * 60.0 / kSeconds;
}

Figures Judge(const Recording& r, const std::vector<float>& out) {
    Figures f;
    const std::vector<float> mic(r.mic.begin(), r.mic.end());
    // Loss enhancement where the far end talks (its pauses hold only the noise floor).
    f.erle = Db(Energy(mic, kConverged, &r.far) / Energy(out, kConverged, &r.far));
    f.erleOnset = Db(Energy(mic, kOnset, &r.far) / Energy(out, kOnset, &r.far));
    f.erleAfter = Db(Energy(mic, kAfter, &r.far) / Energy(out, kAfter, &r.far));
    // Double talk: the near talker's level in the output (0 dB kept whole), and how much
    // of the output is the near talker rather than echo left over or damage done to it.
    f.nearKept = Db(Energy(out, kDoubleTalk) / Energy(r.near, kDoubleTalk));
    // Near talker's share of the output at its best gain and lag (a suppressor may delay
    // its output): what is left is echo and damage.
    const size_t from = size_t(kDoubleTalk.from * kRate), to = size_t(kDoubleTalk.to * kRate);
    double best = 0;
    size_t lag = 0;
    for (size_t l = 0; l < size_t(kFrame * 4); ++l) {
        double cross = 0;
        for (size_t i = from; i < to; i += 2) cross += double(out[i + l]) * r.near[i];
        if (cross > best) best = cross, lag = l;
    }
    double cross = 0;
    for (size_t i = from; i < to; ++i) cross += double(out[i + lag]) * r.near[i];
    const double gain = cross / Energy(r.near, kDoubleTalk);
    double rest = 0;
    for (size_t i = from; i < to; ++i) {
        const double d = out[i + lag] - gain * r.near[i];
        rest += d * d;
    }
    f.nearFidelity = Db(gain * gain * Energy(r.near, kDoubleTalk) / rest);
    f.nearAloneKept = Db(Energy(out, kNearAlone) / Energy(r.near, kNearAlone));
    return f;
}

void Print(const char* name, Figures f) {
    std::sort(f.cpuPerMinute.begin(), f.cpuPerMinute.end());
    const double median = f.cpuPerMinute[f.cpuPerMinute.size() / 2];
    std::printf("%-40s %6.1f %6.1f %6.1f %7.1f %7.1f %7.1f   %6.3f (%5.3f-%5.3f) %7.1f\n", name,
                f.erle, f.erleOnset, f.erleAfter, f.nearKept, f.nearFidelity, f.nearAloneKept,
                median, f.cpuPerMinute.front(), f.cpuPerMinute.back(), f.erle / median);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Recording r = Record();
    struct Entry {
        const char* name;
        std::function<std::unique_ptr<Canceller>()> make;
        Figures figures;
    };
    std::vector<Entry> entries = {
        {"speexdsp 10 ms + preprocessor (50 ms)", [] { return std::make_unique<Speex>(true); }, {}},
        {"speexdsp 10 ms alone", [] { return std::make_unique<Speex>(false); }, {}},
        {"speexdsp 20 ms + preprocessor (20 ms)",
         [] { return std::make_unique<Speex>(true, 2 * kFrame); },
         {}},
        {"speexdsp 20 ms alone", [] { return std::make_unique<Speex>(false, 2 * kFrame); }, {}},
        {"speexdsp 30 ms + preprocessor (30, 60 ms)",
         [] { return std::make_unique<Speex>(true, 3 * kFrame); },
         {}},
        {"speexdsp 40 ms + preprocessor (40 ms)",
         [] { return std::make_unique<Speex>(true, 4 * kFrame); },
         {}},
        {"speexdsp 50 ms + preprocessor (not used)",
         [] { return std::make_unique<Speex>(true, 5 * kFrame); },
         {}},
        {"speexdsp 30 ms + preproc., 120 ms tail",
         [] { return std::make_unique<Speex>(true, 3 * kFrame, kRate * 120 / 1000); },
         {}},
        {"webrtc canceller + suppressor", [] { return std::make_unique<Webrtc>(false); }, {}},
        {"webrtc mobile canceller + suppressor", [] { return std::make_unique<Webrtc>(true); }, {}},
    };
    // Rounds of every canceller in turn: a busy spell of the machine falls on all alike.
    for (auto& e : entries) {
        std::vector<float> out(kSamples);
        const double cpu = Run(r, e.make, &out);
        e.figures = Judge(r, out);
        e.figures.cpuPerMinute.push_back(cpu);
    }
    for (int run = 1; run < runs; ++run)
        for (auto& e : entries) e.figures.cpuPerMinute.push_back(Run(r, e.make, nullptr));

    std::printf("echo 10 dB down, 30 ms late, 60 ms tail; 16 kHz; %d interleaved runs of %d s\n",
                runs, kSeconds);
    std::printf("%-40s %6s %6s %6s %7s %7s %7s   %-21s %7s\n", "canceller", "ERLE", "onset",
                "after", "DT near", "DT fid", "near", "CPU-s per call-minute", "dB/CPU");
    std::printf("%-40s %6s %6s %6s %7s %7s %7s   %-21s %7s\n", "", "dB", "0-2s", "DT", "kept", "dB",
                "kept", "median (min-max)", "");
    for (const auto& e : entries) Print(e.name, e.figures);
    return 0;
}
