#pragma once
// The live level and the seconds of the voice setup's recording: a dot, a
// bar that a normal reading fills, and the timer.
#include <QWidget>

class SetupRecorder;

class RecordingMeter : public QWidget {
  Q_OBJECT
 public:
  static constexpr int dotDiameter = 8, barHeight = 4, spacing = 12;
  static constexpr float levelGain = 1.6f;  // a level of 0.625 fills the bar

  explicit RecordingMeter(SetupRecorder& recorder, QWidget* parent = nullptr);

  // The filled share of the bar for a level, 0..1.
  static float fill(float level);
  // "0:07" for 7.9 s.
  static QString timerText(double seconds);
  QString timer() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  SetupRecorder& recorder_;
};
