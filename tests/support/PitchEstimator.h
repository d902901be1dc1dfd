#pragma once
// An independent f0 estimator for tests (YIN: cumulative mean normalised
// difference, absolute threshold, parabolic refinement), run at 16 kHz.
#include <vector>

namespace pitch_estimator {

struct Track {
  double frameSeconds = 0.01;  // one value per 10 ms
  std::vector<double> f0;      // Hz, 0 where unvoiced
};

// f0 between 60 and 500 Hz, one estimate per 10 ms of `samples`.
Track estimate(const std::vector<float>& samples, double rate);

// Median of the voiced values of a track; 0 when there are none.
double medianF0(const Track& track);

}  // namespace pitch_estimator
