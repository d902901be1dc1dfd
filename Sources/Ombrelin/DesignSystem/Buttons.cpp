// The button styles and the styled button.
#include "Buttons.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QRectF>
#include <cmath>
#include <utility>

// The whole rectangle by default; a style that paints a smaller shape overrides this.
bool ButtonStyle::hits(const QAbstractButton& button, QPointF point) const {
  return QRectF(button.rect()).contains(point);
}

QColor QuietButtonStyle::labelColor(const ButtonState& s, AppearanceName a) const {
  // The eased hover amount drives the blend, so the label fades between its two colours instead of
  // switching.
  return Theme::mix(color_.resolve(a), Theme::text().resolve(a), s.hover);
}

QSize QuietButtonStyle::sizeHint(const QAbstractButton& b) const {
  // Rounded up: a label cut by a fraction of a pixel loses its last stroke.
  const QFontMetricsF m(Typo::bodyStrong());
  return {static_cast<int>(std::ceil(m.horizontalAdvance(b.text()))), static_cast<int>(std::ceil(m.height()))};
}

void QuietButtonStyle::paint(QPainter& p, const QAbstractButton& b, const ButtonState& s) const {
  p.setOpacity(opacity(s));
  p.setFont(Typo::bodyStrong());
  p.setPen(labelColor(s, Appearance::of(&b)));
  p.drawText(b.rect(), Qt::AlignCenter, b.text());
}

QColor IconButtonStyle::labelColor(const ButtonState& s, AppearanceName a) {
  return Theme::mix(Theme::text2().resolve(a), Theme::text().resolve(a), s.hover);
}

QColor IconButtonStyle::circleFill(const ButtonState& s, AppearanceName a) {
  // Pressed wins over hovered.
  if (s.pressed) return Theme::hairline().resolve(a);
  return Theme::scaledAlpha(Theme::hover().resolve(a), s.hover);
}

void IconButtonStyle::paint(QPainter& p, const QAbstractButton& b, const ButtonState& s) const {
  const AppearanceName a = Appearance::of(&b);
  QRectF circle(0, 0, diameter, diameter);
  // Centred, not stretched, so the icon button stays round when a layout gives it more room.
  // hits() uses the same centre, and the two must stay in step.
  circle.moveCenter(QRectF(b.rect()).center());
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(circleFill(s, a));
  p.drawEllipse(circle);
  Symbols::draw(p, icon_, circle.center(), size_, weight_, labelColor(s, a));
}

bool IconButtonStyle::hits(const QAbstractButton& b, QPointF point) const {
  const QPointF d = point - QRectF(b.rect()).center();
  // Compares squares to spare a root: the limit is 28 * 28 / 4 = 196, a radius of 14. A point 10
  // right and 10 down of the centre gives 200 and misses.
  return d.x() * d.x() + d.y() * d.y() <= diameter * diameter / 4.0;
}

double PrimaryButtonStyle::capsuleOpacity(const ButtonState& s) {
  // Disabled wins over hover, so a disabled button does not brighten under the pointer. Enabled,
  // the opacity runs from 0.92 to 1.0.
  if (!s.enabled) return 0.5;
  return 0.92 + 0.08 * s.hover;
}

QFont PrimaryButtonStyle::labelFont() { return Typo::system(13, QFont::DemiBold); }

QSize PrimaryButtonStyle::sizeHint(const QAbstractButton& b) const {
  // Leaves 34 on each side of the label, so a text 60 wide asks for 128.
  return {QFontMetrics(labelFont()).horizontalAdvance(b.text()) + 2 * height, height};
}

void PrimaryButtonStyle::paint(QPainter& p, const QAbstractButton& b, const ButtonState& s) const {
  const AppearanceName a = Appearance::of(&b);
  // Takes the full width but keeps the fixed height, centred when the button is taller.
  const QRectF r(0, (b.height() - height) / 2.0, b.width(), height);
  p.setRenderHint(QPainter::Antialiasing);
  const double k = scale(s);
  // Moving the centre to the origin and back makes the capsule shrink about its middle instead of
  // its top left corner. Fully pressed, the factor is 0.985, so a width of 200 is drawn as 197.
  // The label is drawn under the same transform and shrinks along.
  p.translate(r.center());
  p.scale(k, k);
  p.translate(-r.center());
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::scaledAlpha(Theme::text().resolve(a), capsuleOpacity(s)));
  p.drawRoundedRect(r, height / 2.0, height / 2.0);
  p.setFont(labelFont());
  p.setPen(Theme::background().resolve(a));
  p.drawText(r, Qt::AlignCenter, b.text());
}

// The style must not be null. press_ reads its duration from style_, so style_ has to stay
// declared before press_ in the class, since members are initialised in that order.
StyledButton::StyledButton(const QString& text, std::unique_ptr<ButtonStyle> style, QWidget* parent)
    : QAbstractButton(parent),
      style_(std::move(style)),
      press_(style_->pressDuration()),
      ticker_(this, [this] { return hover_.running() || press_.running(); }) {
  setText(text);
  setAttribute(Qt::WA_Hover);
  // Reached with the Tab key, but a click does not take the focus from another widget.
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::pressed, this, &StyledButton::pressedChanged);
  connect(this, &QAbstractButton::released, this, &StyledButton::pressedChanged);
}

StyledButton* StyledButton::quiet(const QString& text, ThemeColor color, QWidget* parent) {
  return new StyledButton(text, std::make_unique<QuietButtonStyle>(color), parent);
}

StyledButton* StyledButton::icon(SymbolIcon icon, double size, QFont::Weight weight, QWidget* parent) {
  return new StyledButton(QString(), std::make_unique<IconButtonStyle>(icon, size, weight), parent);
}

StyledButton* StyledButton::primary(const QString& text, QWidget* parent) {
  auto* b = new StyledButton(text, std::make_unique<PrimaryButtonStyle>(), parent);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return b;
}

ButtonState StyledButton::state() const { return {hover_.amount(), isDown(), press_.value(), isEnabled()}; }

QSize StyledButton::sizeHint() const { return style_->sizeHint(*this); }
QSize StyledButton::minimumSizeHint() const { return style_->minimumSizeHint(*this); }

// Serves both signals by reading isDown(). The target is set before the kick because the ticker's
// condition asks whether an animation is running.
void StyledButton::pressedChanged() {
  press_.setTarget(isDown() ? 1 : 0);
  ticker_.kick();
}

void StyledButton::enterEvent(QEnterEvent* e) {
  hover_.set(true);
  ticker_.kick();
  QAbstractButton::enterEvent(e);
}

void StyledButton::leaveEvent(QEvent* e) {
  hover_.set(false);
  ticker_.kick();
  QAbstractButton::leaveEvent(e);
}

void StyledButton::changeEvent(QEvent* e) {
  // A button disabled while held down must not stay drawn pressed.
  if (e->type() == QEvent::EnabledChange && !isEnabled() && press_.target() != 0) {
    // Jumps instead of easing back, then asks for the repaint itself.
    press_.jump(0);
    update();
  }
  QAbstractButton::changeEvent(e);
}

// Tests the middle of the pixel, which keeps round shapes symmetric: in a 28 x 28 button, pixels
// 13 and 14 both lie 0.5 from the centre.
bool StyledButton::hitButton(const QPoint& pos) const { return style_->hits(*this, QPointF(pos) + QPointF(0.5, 0.5)); }

void StyledButton::paintEvent(QPaintEvent*) {
  // The painter lives for this one call, so styles may leave opacity and transforms changed.
  QPainter p(this);
  style_->paint(p, *this, state());
}
