// The value controls of the design system: the progress bar, the menu picker,
// the switch and the row chevron.
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "Controls.h"

// ---------------------------------------------------------------------------
// ProgressBar

ProgressBar::ProgressBar(ThemeColor tint, QWidget* parent)
    : QWidget(parent), tint_(tint), ticker_(this, [this] { return indeterminate(); }) {
  setFixedHeight(rowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Mouse events pass through to whatever lies under the bar.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The value is normalised before it is compared, so 1.4 followed by 1.7 is 1.0 twice and the
// second call returns early. A stored NaN would differ from itself and repaint on every call.
void ProgressBar::setValue(std::optional<double> fraction) {
  if (fraction) fraction = std::isnan(*fraction) ? 0.0 : std::clamp(*fraction, 0.0, 1.0);
  if (fraction == value_) return;
  value_ = fraction;
  update();
  // Kicked only after value_ is written, because the ticker's condition reads it through
  // indeterminate().
  ticker_.kick();
}

std::pair<double, double> ProgressBar::filledSpan() const {
  if (value_) return {0.0, *value_};
  // The segment enters at the left edge and leaves at the right, once per
  // period; the track clips what lies outside it.
  const double phase = std::fmod(Motion::now(), sweepPeriod) / sweepPeriod;
  // With a length of 0.3 the start runs from -0.3 to 1.0. At phase 0 the span is empty at the left
  // edge, at 0.5 it is 0.35 to 0.65, and near 1 it shrinks away at the right edge.
  const double start = -sweepLength + phase * (1 + sweepLength);
  return {std::max(0.0, start), std::min(1.0, start + sweepLength)};
}

// Covers a bar that became indeterminate while it was hidden.
void ProgressBar::showEvent(QShowEvent*) { ticker_.kick(); }

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF track(0, (height() - barHeight) / 2.0, width(), barHeight);
  const double radius = barHeight / 2.0;
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  // The track below is a plain rectangle and gets its round ends from this clip, which also keeps
  // a very short fill inside the track's shape.
  p.setClipPath(clip);
  p.fillRect(track, Theme::hairline().resolve(this));
  const auto [from, to] = filledSpan();
  // A value of 0, or a sweep just outside the track, leaves the bare track.
  if (to <= from) return;
  p.setBrush(tint_.resolve(this));
  QRectF fill(track.left() + from * track.width(), track.top(), (to - from) * track.width(), barHeight);
  p.drawRoundedRect(fill, radius, radius);
}

// ---------------------------------------------------------------------------
// Picker

Picker::Picker(const QString& title, ThemeColor tint, QWidget* parent)
    : QAbstractButton(parent), title_(title), tint_(tint) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Going through clicked() lets the keyboard open the menu as well as the mouse.
  connect(this, &QAbstractButton::clicked, this, &Picker::openMenu);
}

// The selection is kept even if no new entry carries its tag; the title is then empty until a
// later list has it. The size hint depends on that title, hence updateGeometry().
void Picker::setItems(std::vector<Item> items) {
  items_ = std::move(items);
  updateGeometry();
  update();
  if (menu_) fillMenu();
}

void Picker::setSelection(const QString& tag) {
  if (tag == selection_) return;
  selection_ = tag;
  updateGeometry();
  update();
  if (menu_) fillMenu();
}

QString Picker::shownTitle() const {
  for (const Item& item : items_)
    if (!item.divider && item.tag == selection_) return item.title;
  return {};
}

namespace {
// Shared by sizeHint() and paintEvent(), so the room reserved for the chevron is the room it is
// given: 6.3 by 9.
QSizeF chevronBox() { return {Picker::chevronSize * 0.7, Picker::chevronSize}; }
}  // namespace

QSize Picker::sizeHint() const {
  const QFontMetricsF m(Typo::body());
  const double text = m.horizontalAdvance(shownTitle());
  // A title 60 wide needs 60 + 5 + 6.3 + 2 = 73.3, so 74. paintEvent() subtracts the same terms,
  // which leaves 60.7 and no ellipsis.
  const double width = std::ceil(text + chevronGap + chevronBox().width() + 2);
  return {static_cast<int>(std::min<double>(maximumWidth, width)), static_cast<int>(std::ceil(m.height())) + 4};
}

QSize Picker::minimumSizeHint() const { return sizeHint(); }

void Picker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = tint_.resolve(this);
  const QSizeF chevron = chevronBox();
  const double textWidth = std::max(0.0, width() - chevronGap - chevron.width() - 2);
  const QFontMetricsF m(Typo::body());
  // A long device name is cut with an ellipsis rather than pushing the row.
  const QString shown = m.elidedText(shownTitle(), Qt::ElideRight, textWidth);
  p.setPen(color);
  Typo::drawText(p, QRectF(0, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter, shown, Typo::body());
  // The chevron follows the drawn text, not the widget's right edge. The limit matters when even
  // the ellipsis is wider than the room left.
  const double textEnd = std::min(textWidth, m.horizontalAdvance(shown));
  const QPointF centre(textEnd + chevronGap + chevron.width() / 2, height() / 2.0);
  Symbols::draw(p, SymbolIcon::chevronUpChevronDown, centre, chevronSize, QFont::DemiBold, color);
}

void Picker::openMenu() {
  if (menu_) return;
  menu_ = new QMenu(this);
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  // A pop-up is a window of its own: it takes the panel's theme from here.
  menu_->setPalette(Theme::palette(Appearance::of(this)));
  menu_->setFont(Typo::body());
  // Clearing menu_ here stops later setItems() and setSelection() calls from refilling a closing
  // menu. Deletion is deferred because the signal comes from inside the menu's own hide.
  connect(menu_, &QMenu::aboutToHide, this, [this] {
    if (!menu_) return;
    menu_->deleteLater();
    menu_ = nullptr;
  });
  fillMenu();
  const QList<QAction*> actions = menu_->actions();
  QAction* current = nullptr;
  for (QAction* action : actions)
    if (action->isChecked()) current = action;
  // The menu is placed so that the checked entry sits at the picker's lower left corner; with none
  // checked, the menu's top goes there.
  menu_->popup(mapToGlobal(QPoint(0, height())), current);
}

// Needs menu_ to be set, so callers check it first. It also runs on an open menu, replacing its
// entries in place.
void Picker::fillMenu() {
  menu_->clear();
  // clear() removes the actions but not their group, which is a child of the menu; without this
  // one group would pile up per refill.
  qDeleteAll(menu_->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
  auto* group = new QActionGroup(menu_);
  group->setExclusive(true);
  const QFontMetrics m(menu_->font());
  for (const Item& item : items_) {
    if (item.divider) {
      menu_->addSeparator();
      continue;
    }
    // Names come from devices: "&" is not a mnemonic, and a name of any
    // length keeps the menu on screen.
    QString text = m.elidedText(item.title, Qt::ElideRight, menuTextWidth);
    // Doubled after eliding, so the extra character is not measured and a pair cannot be cut in
    // two.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* action = menu_->addAction(text);
    action->setCheckable(true);
    action->setChecked(item.tag == selection_);
    action->setData(item.tag);
    group->addAction(action);
    // The tag is captured by value, since item refers into items_, which setItems() may replace
    // while the menu is open.
    connect(action, &QAction::triggered, this, [this, tag = item.tag] {
      // Closed before the choice is written: the write refreshes the list,
      // which must not rebuild the menu under the action being triggered.
      if (menu_) menu_->hide();
      // Hiding has already cleared menu_ through aboutToHide, so a receiver that calls setItems()
      // or setSelection() skips fillMenu().
      emit chosen(tag);
    });
  }
}

// ---------------------------------------------------------------------------
// Switch

Switch::Switch(const QString& title, ThemeColor tint, QWidget* parent)
    : QAbstractButton(parent), tint_(tint), ticker_(this, [this] { return slide_.running(); }) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(trackWidth, trackHeight);
  // The button is not checkable, so on_ is the only state and a declined request leaves nothing to
  // undo.
  connect(this, &QAbstractButton::clicked, this, [this] { emit changeRequested(!on_); });
}

void Switch::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  // Off screen there is nothing to animate.
  if (isVisible())
    slide_.setTarget(on ? 1 : 0);
  else
    slide_.jump(on ? 1 : 0);
  // The slide is set first because the ticker's condition asks whether it is running. After a
  // jump, the update() below shows the new state.
  ticker_.kick();
  update();
}

const ThemeColor& Switch::offTrack() {
  // The greys nearest the old translucent track (#292929 on black, #D6D6D6
  // on white) that reach 3:1.
  static const ThemeColor c = ThemeColor::dynamic(QColor(0x5a, 0x5a, 0x5a), QColor(0x94, 0x94, 0x94));
  return c;
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (!isEnabled()) p.setOpacity(0.5);
  const double t = std::clamp(position(), 0.0, 1.0);
  const QColor off = offTrack().resolve(this);
  const QColor on = tint_.resolve(this);
  const QColor track = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * t,
                                        off.greenF() + (on.greenF() - off.greenF()) * t,
                                        off.blueF() + (on.blueF() - off.blueF()) * t,
                                        off.alphaF() + (on.alphaF() - off.alphaF()) * t);
  const QRectF r(0, 0, trackWidth, trackHeight);
  p.setBrush(track);
  p.drawRoundedRect(r, trackHeight / 2.0, trackHeight / 2.0);
  const double knob = trackHeight - 2 * knobInset;
  // The knob is 15 - 3 = 12 wide, so x goes from 1.5 to 12.5 and leaves the same 1.5 gap at either
  // end.
  const double x = knobInset + t * (trackWidth - 2 * knobInset - knob);
  // A faint shadow half a pixel lower, drawn first so the knob covers all but its lower rim.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(x, knobInset + 0.5, knob, knob));
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(QRectF(x, knobInset, knob, knob));
}

RowChevron::RowChevron(QWidget* parent) : QWidget(parent) { setFixedSize(12, 16); }

void RowChevron::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The colour is resolved at each paint instead of being stored, so a repaint is enough to follow
  // the theme.
  Symbols::draw(p, SymbolIcon::chevronRight, QRectF(rect()).center(), 10, QFont::DemiBold,
                Theme::text3().resolve(this));
}
