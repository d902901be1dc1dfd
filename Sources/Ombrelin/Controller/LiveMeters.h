#pragma once
// The display values the panel draws while the live chain runs: a smoothed
// level, the user's and the disguised voice's pitch with six seconds of
// history, and the engine's display bands.
#include <QList>
#include <QObject>

#include "scrambler.h"

// Fed by the engine controller's meter timer (and by the onboarding's
// demonstration voice); read by views on the main thread.
class LiveMeters : public QObject {
  Q_OBJECT
  Q_PROPERTY(float level READ level NOTIFY levelChanged)
  Q_PROPERTY(float inPitch READ inPitch NOTIFY inPitchChanged)
  Q_PROPERTY(float outPitch READ outPitch NOTIFY outPitchChanged)
  Q_PROPERTY(QList<float> inHistory READ inHistory NOTIFY inHistoryChanged)
  Q_PROPERTY(QList<float> outHistory READ outHistory NOTIFY outHistoryChanged)
  Q_PROPERTY(QList<float> bands READ bands WRITE setBands NOTIFY bandsChanged)

 public:
  static constexpr int kPushesPerSecond = 30;
  static constexpr int kHistoryLength = 180;  // six seconds at kPushesPerSecond
  static constexpr int kBandCount = SCRAMBLER_DISPLAY_BANDS;

  explicit LiveMeters(QObject* parent = nullptr);

  float level() const { return level_; }
  float inPitch() const { return inPitch_; }
  float outPitch() const { return outPitch_; }
  const QList<float>& inHistory() const { return inHistory_; }
  const QList<float>& outHistory() const { return outHistory_; }
  const QList<float>& bands() const { return bands_; }

  // level: linear peak; pitches in Hz, 0 when unvoiced.
  void push(float level, float inF0, float outF0);
  // Exactly kBandCount values are kept: extra ones are dropped, missing ones read 0.
  void setBands(const QList<float>& bands);
  void reset();

 signals:
  void levelChanged();
  void inPitchChanged();
  void outPitchChanged();
  void inHistoryChanged();
  void outHistoryChanged();
  void bandsChanged();

 private:
  float level_ = 0;
  float inPitch_ = 0;
  float outPitch_ = 0;
  QList<float> inHistory_;
  QList<float> outHistory_;
  QList<float> bands_;
};
