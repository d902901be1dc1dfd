#pragma once
// The input controls: the chromeless text field and the float slider.
#include <QFont>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "Theme.h"

// A one-line text field without chrome, in a type role and a colour token
// resolved at paint time. Escape is left to the panel, which closes whatever
// the field edits; Return emits returnPressed().
class TextField : public QLineEdit {
  Q_OBJECT
 public:
  TextField(const QString& placeholder, const QFont& font, ThemeColor color, QWidget* parent = nullptr);
  ThemeColor color() const { return color_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  ThemeColor color_;
};

// A continuous slider over a closed range of floats, at the platform's mini
// size. setValue() (the state speaking) keeps the exact float and emits
// nothing; only the user's drag or keys emit valueEdited(), so a value never
// comes back rounded to a pixel or an integer step.
class ValueSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr int controlHeight = 16, knobDiameter = 12;
  static constexpr double trackThickness = 3;
  static constexpr int keySteps = 100;  // an arrow key moves a hundredth of the range

  ValueSlider(float minimum, float maximum, QWidget* parent = nullptr);
  float minimum() const { return minimum_; }
  float maximum() const { return maximum_; }
  float value() const { return value_; }
  void setValue(float value);  // clamped into the range; never emits
  // The value under a point of the widget (its own x coordinate).
  float valueAt(double x) const;
  // The x coordinate of the knob's centre for a value.
  double positionOf(float value) const;
  QSize sizeHint() const override;

 signals:
  void valueEdited(float value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void edit(float value);
  float minimum_, maximum_;
  float value_;
  bool dragging_ = false;
};
