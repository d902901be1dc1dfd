#pragma once
// The button styles and the button they paint.
#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPointF>
#include <QSize>
#include <QString>
#include <memory>

#include "Motion.h"
#include "Theme.h"

class QPainter;

// What a button style is drawn from.
struct ButtonState {
  double hover = 0;  // eased hover amount, 0..1
  bool pressed = false;
  double press = 0;  // eased pressed amount, 0..1 (styles that animate it)
  bool enabled = true;
};

class ButtonStyle {
 public:
  virtual ~ButtonStyle() = default;
  virtual QSize sizeHint(const QAbstractButton& button) const = 0;
  // The least a layout may give the button; none by default.
  virtual QSize minimumSizeHint(const QAbstractButton&) const { return {}; }
  virtual void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const = 0;
  // Seconds over which the pressed state eases; 0 shows it at once.
  virtual double pressDuration() const { return 0; }
  // Whether a point of the button (its own coordinates) is in the hit shape.
  virtual bool hits(const QAbstractButton& button, QPointF point) const;
};

// A text button without chrome.
class QuietButtonStyle : public ButtonStyle {
 public:
  explicit QuietButtonStyle(ThemeColor color) : color_(color) {}
  QColor labelColor(const ButtonState& state, AppearanceName appearance) const;
  static double opacity(const ButtonState& state) { return state.pressed ? 0.6 : 1.0; }
  QSize sizeHint(const QAbstractButton& button) const override;
  // The whole label: a squeezed quiet button would cut its text.
  QSize minimumSizeHint(const QAbstractButton& button) const override { return sizeHint(button); }
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;

 private:
  ThemeColor color_;
};

// A round 28 x 28 pt icon button.
class IconButtonStyle : public ButtonStyle {
 public:
  static constexpr int diameter = 28;
  IconButtonStyle(SymbolIcon icon, double size, QFont::Weight weight) : icon_(icon), size_(size), weight_(weight) {}
  void setIcon(SymbolIcon icon) { icon_ = icon; }
  static QColor labelColor(const ButtonState& state, AppearanceName appearance);
  static QColor circleFill(const ButtonState& state, AppearanceName appearance);
  QSize sizeHint(const QAbstractButton&) const override { return {diameter, diameter}; }
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;
  bool hits(const QAbstractButton& button, QPointF point) const override;  // the circle only

 private:
  SymbolIcon icon_;
  double size_;
  QFont::Weight weight_;
};

// The one prominent button of a page.
class PrimaryButtonStyle : public ButtonStyle {
 public:
  static constexpr int height = 34;
  static constexpr double pressAnimation = 0.08;
  static double capsuleOpacity(const ButtonState& state);
  static double scale(const ButtonState& state) { return 1.0 - 0.015 * state.press; }
  static QFont labelFont();
  QSize sizeHint(const QAbstractButton& button) const override;
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;
  double pressDuration() const override { return pressAnimation; }
};

// A button painted by one of the styles above.
class StyledButton : public QAbstractButton {
  Q_OBJECT
 public:
  StyledButton(const QString& text, std::unique_ptr<ButtonStyle> style, QWidget* parent = nullptr);
  static StyledButton* quiet(const QString& text, ThemeColor color, QWidget* parent = nullptr);
  static StyledButton* icon(SymbolIcon icon, double size, QFont::Weight weight, QWidget* parent = nullptr);
  static StyledButton* primary(const QString& text, QWidget* parent = nullptr);

  ButtonStyle& style() const { return *style_; }
  ButtonState state() const;
  bool hovering() const { return hover_.hovering(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void pressedChanged();
  std::unique_ptr<ButtonStyle> style_;
  HoverTracker hover_;
  Transition press_;
  FrameTicker ticker_;
};
