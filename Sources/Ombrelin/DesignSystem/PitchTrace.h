#pragma once
// The pitch trace: the own and the disguised voice's pitch over time.
#include <QColor>
#include <QFont>
#include <QPen>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "MeterReadings.h"
#include "Theme.h"

class PitchTrace : public QWidget {
  Q_OBJECT
 public:
  static constexpr double plotInset = 76, labelInset = 68, edge = 3, labelGap = 13, labelMargin = 6;

  struct Axis {
    float bottom, top;
  };
  struct Labels {
    double yIn, yOut;
    QString inText, outText;
  };

  explicit PitchTrace(QWidget* parent = nullptr);
  void setMeters(const MeterReadings& meters);
  const MeterReadings& meters() const { return meters_; }
  bool caution() const { return caution_; }
  void setCaution(bool caution);

  static Axis axis(std::span<const float> inHistory, std::span<const float> outHistory, float inPitch, float outPitch);
  static double y(double frequency, Axis axis, double height);
  // Sub-paths of one history curve (unvoiced points break it).
  static std::vector<std::vector<QPointF>> subpaths(std::span<const float> history, Axis axis, QSizeF size);
  static std::optional<Labels> labels(float inPitch, float outPitch, Axis axis, double height);
  static QString accessibilityValue(float inPitch, float outPitch);
  static QColor disguisedColor(bool caution, AppearanceName appearance);
  static QFont disguisedFont();
  // Whether a reading is a pitch: positive, finite and not subnormal.
  static bool voiced(float hz);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // Calls visit(point, startsStretch) for each voiced point in order.
  template <class Visit>
  static void walkCurve(std::span<const float> history, Axis axis, QSizeF size, Visit&& visit);
  static std::optional<std::pair<double, double>> labelPositions(float inPitch, float outPitch, Axis axis,
                                                                 double height);

  MeterReadings meters_;
  bool caution_ = false;
  QString inLabel_ = QStringLiteral("you 0 Hz"), outLabel_ = QStringLiteral("0 Hz");
  std::vector<QPointF> stretch_;  // the voiced stretch being drawn
  QPen ownPen_, disguisedPen_;
};
