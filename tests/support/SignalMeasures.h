#pragma once
// Frame-wise measures of recordings for tests: loudness, delay between two
// recordings, and the spectral centroid.
#include <vector>

namespace signal_measures {

// RMS of consecutive frames of `frame` samples.
std::vector<double> frameRms(const std::vector<float>& samples, int frame);

// The lag (in samples, 0..maxLag) at which `output` best follows `input`,
// found on their 1 ms loudness envelopes.
int envelopeDelay(const std::vector<float>& input, const std::vector<float>& output, double rate, int maxLag);

// Power-weighted mean frequency (Hz, 50 Hz to 8 kHz) of each 2048-sample Hann
// frame starting every `hopSeconds`; 0 for silent frames.
std::vector<double> spectralCentroids(const std::vector<float>& samples, double rate, double hopSeconds);

}  // namespace signal_measures
