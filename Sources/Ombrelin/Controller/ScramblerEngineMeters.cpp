// The live meters' ticks, and the demo state and meters for the panel probes and the snapshot.
#include "ScramblerEngine.h"

#include <QList>

#include <algorithm>
#include <cmath>

#include "PacedTimer.h"
#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

void ScramblerEngine::startMeters() {
  meterTicks_ = 0;
  meterTimer_->start();
}

// Runs on each meter tick. Without a chain, or a chain without an engine, it returns before
// anything is pushed or counted, so the meters keep their last values.
void ScramblerEngine::meterTick() {
  ScramblerState* const dsp = chain_ ? chain_->engine() : nullptr;
  if (!dsp) return;
  float inPeak = 0, outPeak = 0, inPitch = 0, outPitch = 0;
  scrambler_get_meters(dsp, &inPeak, &outPeak, &inPitch, &outPitch);
  // With bypass the user hears their own voice, so the trace shows it.
  meters_->push(outPeak, inPitch, bypass_ ? inPitch : outPitch);
  scrambler_get_spectrum(dsp, meterBands_);
  meters_->setBands(QList<float>(std::begin(meterBands_), std::end(meterBands_)));
  ++meterTicks_;
  // Counted from the reset in startMeters(), so the health line first updates after
  // kPushesPerSecond counted ticks, then again after each further run of that many.
  if (usingNeural_ && meterTicks_ % LiveMeters::kPushesPerSecond == 0) updateNeuralHealth();
}

// Sets the published state directly; neither start() nor stop() is called.
void ScramblerEngine::setPreviewState(DriverState driver, bool live) {
  setDriverState(driver);
  setRunning(live);
  setStatusDetail(live ? std::optional<QString>(QStringLiteral("48 kHz · 35 ms")) : std::nullopt);
}

void ScramblerEngine::_preview(DriverState driver, bool live) {
  setPreviewState(driver, live);
  meters_->reset();
  if (!live) return;
  // 180 points, 1/20 apart, cover t from 0 to 8.95. At t = 0 the sine test passes: in is 112 and
  // out about 145.6. Where it fails, a low level with zero pitch draws a pause.
  for (int i = 0; i < 180; ++i) {
    const double t = i / 20.0;
    if (std::sin(2.3 * t) > -0.4) {
      const double in = (1 + 0.12 * std::sin(1.7 * t) + 0.05 * std::sin(5.1 * t)) * 112;
      const double out = (1 + 0.06 * std::sin(1.7 * t) + 0.03 * std::sin(5.3 * t + 1)) * 142;
      meters_->push(0.35f, static_cast<float>(in), static_cast<float>(out));
    } else {
      meters_->push(0.02f, 0, 0);
    }
  }
  QList<float> bands;
  for (int j = 0; j < 32; ++j) {
    const double x = j / 31.0;
    const auto bump = [x](double centre, double width) { return std::exp(-std::pow((x - centre) / width, 2)); };
    // The bumps are never negative, so v stays above 0.25 - 0.15 - 0.06 = 0.04 and needs only the
    // upper cap.
    const double v = 0.25 + 0.75 * (0.85 * bump(0.3, 0.1) + 0.65 * bump(0.55, 0.09) + 0.45 * bump(0.75, 0.08)) -
                     0.15 * x + 0.06 * std::sin(2.1 * j);
    bands << static_cast<float>(std::min(v, 1.0));
  }
  meters_->setBands(bands);
}
