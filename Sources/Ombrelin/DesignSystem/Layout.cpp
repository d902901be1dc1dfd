// Section headers, hairlines, hover rows and the sub-page header.
#include "Layout.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <utility>

#include "Accessibility.h"
#include "Theme.h"

// ---------------------------------------------------------------------------
// SectionHeader, Hairline, HoverRow

SectionHeader::SectionHeader(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
  Visuals::installAccessibility();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(shownText());
}

namespace {
QFont trackedHeaderFont() {
  QFont f = Typo::header();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
  return f;
}
}  // namespace

QSize SectionHeader::sizeHint() const {
  const QFontMetrics m(trackedHeaderFont());
  return {m.horizontalAdvance(shownText()) + 40, m.height()};
}

void SectionHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(trackedHeaderFont());
  p.setPen(Theme::text3().resolve(this));
  p.drawText(QRectF(rect()).adjusted(20, 0, -20, 0), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

Hairline::Hairline(QWidget* parent) : QWidget(parent) {
  // A widget is at least one logical pixel tall; the line itself is half that.
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Hairline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Below 2x half a point is less than a device pixel, and an unantialiased
  // fill that small can miss every pixel centre. The line is snapped to
  // whole device rows instead, at least one, from the widget's top edge
  // rounded as the widget's own clip rounds it.
  const QTransform toDevice = p.deviceTransform();
  const double scale = toDevice.m22(), top = toDevice.dy();
  const double firstRow = std::floor(top + 0.5 + 1e-9);
  const double rows = std::max(1.0, std::round(thickness * scale));
  p.fillRect(QRectF(0, (firstRow - top) / scale, width(), rows / scale), Theme::hairline().resolve(this));
}

HoverRow::HoverRow(QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content), ticker_(this, [this] { return hover_.running(); }) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
  layout->setSpacing(0);
  content_->setParent(this);
  layout->addWidget(content_, 1, Qt::AlignVCenter);
  setMinimumHeight(minimumContentHeight + 2 * verticalPadding);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAttribute(Qt::WA_Hover);
}

QColor HoverRow::backgroundColor() const { return Theme::scaledAlpha(Theme::hover().resolve(this), hover_.amount()); }

void HoverRow::enterEvent(QEnterEvent*) {
  hover_.set(true);
  ticker_.kick();
}

void HoverRow::leaveEvent(QEvent*) {
  hover_.set(false);
  ticker_.kick();
}

void HoverRow::mousePressEvent(QMouseEvent* e) { e->accept(); }

void HoverRow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

void HoverRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), backgroundColor());
}

// ---------------------------------------------------------------------------
// PageHeader

PageHeader::PageHeader(const QString& title, std::function<void()> back, QWidget* parent)
    : QAbstractButton(parent), back_(std::move(back)) {
  setText(title);
  setFixedHeight(rowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Back"));
  setFocusPolicy(Qt::TabFocus);
  // Ctrl is the platform's Command key; a hidden header's shortcut is inactive.
  shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), this);
  shortcut_->setContext(Qt::WindowShortcut);
  connect(shortcut_, &QShortcut::activated, this, [this] {
    if (isVisible()) click();
  });
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (back_) back_();
  });
}

QSize PageHeader::sizeHint() const { return {320, rowHeight}; }

const QFont& PageHeader::titleFont() {
  static const QFont f = Typo::system(13, QFont::DemiBold);
  return f;
}

double PageHeader::chevronStroke() {
  // A symbol set beside text takes the text's stem, so the 11-point chevron
  // reads as heavy as the 13-point title instead of lighter.
  static const double stroke = Typo::stemWidth(titleFont());
  return stroke;
}

void PageHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor color = Theme::text().resolve(this);
  const double chevronWidth = 11 * 0.6;
  const double y = rowHeight / 2.0;
  Symbols::draw(p, SymbolIcon::chevronLeft, QPointF(20 + chevronWidth / 2, y), 11, chevronStroke(), color);
  p.setFont(titleFont());
  p.setPen(color);
  p.drawText(QRectF(20 + chevronWidth + 6, 0, width() - 40 - chevronWidth - 6, rowHeight),
             Qt::AlignLeft | Qt::AlignVCenter, text());
}
