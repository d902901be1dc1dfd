#pragma once
// Live values the glyph and the trace draw. The engine controller's live
// meters hand these over; the demo voice and tests fill them directly.
#include <vector>

#include "LiveMeters.h"

struct MeterReadings {
  static constexpr int historyLength = 180, bandCount = LiveMeters::kBandCount;
  float level = 0, inPitch = 0, outPitch = 0;
  std::vector<float> inHistory = std::vector<float>(historyLength, 0.f);
  std::vector<float> outHistory = std::vector<float>(historyLength, 0.f);
  std::vector<float> bands = std::vector<float>(bandCount, 0.f);
};
