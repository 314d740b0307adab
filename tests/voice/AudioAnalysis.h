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

// Writes an 8 kHz mono WAV file holding a sine tone for seconds.
bool WriteTone(const std::string& path, double hz, double seconds, int amplitude = 8000);
// Analyses a recorded file for the tone at hz. False when the file cannot be read.
bool AnalyseTone(const std::string& path, double hz, ToneReport& report);

}  // namespace voicetest
