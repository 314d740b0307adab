// Tone detection in recorded speaker files (Goertzel per 20 ms frame).
#pragma once

#include <string>
#include <vector>

namespace voicetest {

struct ToneReport {
    double toneSeconds = 0;   // frames where the tone dominates
    double loudSeconds = 0;   // frames above the loudness floor, whatever they hold
    double totalSeconds = 0;  // length of the file
    double firstToneAt = -1;  // start of the first tone frame, -1: none
};

// What is left of a recorded tone once the tone itself is taken out.
struct ToneResidual {
    double hz = 0;            // the tone's frequency as it arrived
    double residualDb = 0;    // what is left beside the tone, against the whole, in dB
    double peak = 0;          // the loudest sample, full scale 1
    double worstBlockAt = 0;  // start of the 50 ms block with most left over (seconds)
    // The same over the cleanest second of the span: what the call does where no packet came
    // late (a late packet is concealed, and a machine busy enough delays some).
    double cleanestSecondDb = 0;
    double cleanestSecondPeak = 0;
};

// Writes a mono WAV file holding a sine tone for seconds (8 kHz unless told).
bool WriteTone(const std::string& path, double hz, double seconds, int amplitude = 8000,
               int rate = 8000);
// Takes the tone near hz out of the recording between from and to (seconds): its frequency
// is found to 0.1 Hz, then amplitude and phase are fitted per 50 ms block (a slow drift of
// the clocks stays in the tone; a gap, a step or a click does not). False when the file
// cannot be read or is shorter.
bool AnalyseToneResidual(const std::string& path, double hz, double from, double to,
                         ToneResidual& result);
// Analyses a recorded file for the tone at hz. False when the file cannot be read.
bool AnalyseTone(const std::string& path, double hz, ToneReport& report);

}  // namespace voicetest
