#include "LiveMeters.h"

#include <algorithm>
#include <cmath>

LiveMeters::LiveMeters(QObject* parent)
    : QObject(parent), inHistory_(kHistoryLength, 0.0f), outHistory_(kHistoryLength, 0.0f), bands_(kBandCount, 0.0f) {}

void LiveMeters::push(float level, float inF0, float outF0) {
  // -50 dBFS and below rests at 0, -6 dBFS and above fills the scale.
  const float target = std::clamp((20.0f * std::log10(std::max(level, 0.0001f)) + 50.0f) / 44.0f, 0.0f, 1.0f);
  const float k = target > level_ ? 0.6f : 0.18f;
  level_ += (target - level_) * k;
  emit levelChanged();

  // The readouts hold the last voiced moment; the trace shows the gaps.
  if (inF0 > 0) {
    inPitch_ = inF0;
    outPitch_ = outF0;
    emit inPitchChanged();
    emit outPitchChanged();
  }
  inHistory_.removeFirst();
  inHistory_.append(inF0);
  outHistory_.removeFirst();
  outHistory_.append(outF0);
  emit inHistoryChanged();
  emit outHistoryChanged();
}

void LiveMeters::setBands(const QList<float>& bands) {
  QList<float> kept = bands.mid(0, kBandCount);
  kept.resize(kBandCount, 0.0f);
  bands_ = std::move(kept);
  emit bandsChanged();
}

void LiveMeters::reset() {
  level_ = 0;
  inPitch_ = 0;
  outPitch_ = 0;
  inHistory_ = QList<float>(kHistoryLength, 0.0f);
  outHistory_ = QList<float>(kHistoryLength, 0.0f);
  bands_ = QList<float>(kBandCount, 0.0f);
  emit levelChanged();
  emit inPitchChanged();
  emit outPitchChanged();
  emit inHistoryChanged();
  emit outHistoryChanged();
  emit bandsChanged();
}
