// The design system's input controls: the chromeless text field and the
// float slider.
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Inputs.h"

// ---------------------------------------------------------------------------
// TextField

TextField::TextField(const QString& placeholder, const QFont& font, ThemeColor color, QWidget* parent)
    : QLineEdit(parent), color_(color) {
  setPlaceholderText(placeholder);
  setFont(font);
  setFrame(false);
  // QLineEdit keeps a fixed 2 px inset before its text; take it back so the
  // typed name lines up with the hint and the rows under it.
  setTextMargins(-2, 0, 0, 0);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(static_cast<int>(std::ceil(QFontMetricsF(font).height())) + 2);
}

void TextField::keyPressEvent(QKeyEvent* e) {
  // Escape belongs to the panel: it closes the editor this field is part of.
  if (e->key() == Qt::Key_Escape) {
    e->ignore();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void TextField::paintEvent(QPaintEvent* e) {
  // The theme can change while the field is shown; its colours follow at the
  // next paint. Only a real change touches the palette, which repaints.
  const QColor text = color_.resolve(this);
  const QColor placeholder = Theme::text3().resolve(this);
  const QColor caret = Theme::signal().resolve(this);
  QPalette p = palette();
  if (p.color(QPalette::Text) != text || p.color(QPalette::PlaceholderText) != placeholder ||
      p.color(QPalette::Highlight) != caret) {
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Highlight, caret);
    p.setColor(QPalette::HighlightedText, Theme::background().resolve(this));
    setPalette(p);
  }
  QLineEdit::paintEvent(e);
}

// ---------------------------------------------------------------------------
// ValueSlider

ValueSlider::ValueSlider(float minimum, float maximum, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), value_(minimum) {
  setFixedHeight(controlHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover);
}

QSize ValueSlider::sizeHint() const { return {120, controlHeight}; }

void ValueSlider::setValue(float value) {
  const float v = std::clamp(value, minimum_, maximum_);
  if (v == value_) return;
  value_ = v;
  update();
}

double ValueSlider::positionOf(float value) const {
  const double travel = std::max(0, width() - knobDiameter);
  const double span = double(maximum_) - minimum_;
  const double t = span > 0 ? (double(value) - minimum_) / span : 0;
  return knobDiameter / 2.0 + std::clamp(t, 0.0, 1.0) * travel;
}

float ValueSlider::valueAt(double x) const {
  const double travel = std::max(1, width() - knobDiameter);
  const double t = std::clamp((x - knobDiameter / 2.0) / travel, 0.0, 1.0);
  return std::clamp(static_cast<float>(minimum_ + t * (double(maximum_) - minimum_)), minimum_, maximum_);
}

void ValueSlider::edit(float value) {
  const float v = std::clamp(value, minimum_, maximum_);
  value_ = v;
  update();
  // Every step of a drag is an edit, also one that lands on the same value.
  emit valueEdited(v);
}

void ValueSlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  dragging_ = true;
  edit(valueAt(e->position().x()));
}

void ValueSlider::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_) edit(valueAt(e->position().x()));
}

void ValueSlider::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_ || e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  dragging_ = false;
  edit(valueAt(e->position().x()));
}

void ValueSlider::keyPressEvent(QKeyEvent* e) {
  const float step = (maximum_ - minimum_) / keySteps;
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
      edit(value_ - step);
      break;
    case Qt::Key_Right:
    case Qt::Key_Up:
      edit(value_ + step);
      break;
    case Qt::Key_Home:
      edit(minimum_);
      break;
    case Qt::Key_End:
      edit(maximum_);
      break;
    default:
      QWidget::keyPressEvent(e);
  }
}

void ValueSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double y = controlHeight / 2.0;
  const double left = knobDiameter / 2.0, right = std::max(left, width() - knobDiameter / 2.0);
  const double knob = positionOf(value_);
  const double r = trackThickness / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::hairline().resolve(this));
  p.drawRoundedRect(QRectF(left - r, y - r, right - left + trackThickness, trackThickness), r, r);
  QColor fill = Theme::signal().resolve(this);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(left - r, y - r, knob - left + trackThickness, trackThickness), r, r);
  // The knob: the text colour, so it reads on both themes.
  p.setBrush(Theme::text().resolve(this));
  p.drawEllipse(QPointF(knob, y), knobDiameter / 2.0 - 0.5, knobDiameter / 2.0 - 0.5);
}
