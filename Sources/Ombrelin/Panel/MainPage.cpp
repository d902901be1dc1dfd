/*
 * Shows the engine's state as a clickable glyph, a title and subtitle, a live pitch trace and a
 * chip naming the voice. Clicks and shortcuts call the engine or the navigation and change no
 * widget directly; the engine's signals then lead back to each widget's refresh, which reads the
 * state afresh. Meter readings take a separate path, through PanelMeters straight to the glyph and
 * the trace. Engine and navigation are held by reference, so both must outlive the page.
 */
#include "MainPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Buttons.h"
#include "MeterReadings.h"
#include "PanelKeys.h"
#include "PanelMeters.h"
#include "PanelNavigation.h"
#include "PitchTrace.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"

namespace {

// This and bypassing can't both be true, and both are false while the engine is stopped, whatever
// the bypass setting. Glyph, words and trace all rely on this split.
bool disguised(const ScramblerEngine& e) { return e.running() && !e.bypass(); }
bool bypassing(const ScramblerEngine& e) { return e.running() && e.bypass(); }

// The live dot: a 6 pt circle whose bottom sits 0.5 pt below the text's
// baseline. Its widget is as tall as the text's ascent plus that half point.
class LiveDot : public QWidget {
 public:
  static constexpr double diameter = 6;
  explicit LiveDot(QWidget* parent) : QWidget(parent) {
    // Rounding up keeps the circle's lower edge inside the widget: an ascent of 13.2 puts the
    // bottom at 13.7, so the widget is 14 high and the circle spans 7.7 to 13.7.
    setFixedSize(static_cast<int>(diameter), static_cast<int>(std::ceil(QFontMetricsF(Typo::body()).ascent() + 0.5)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::signal().resolve(this));
    const double bottom = QFontMetricsF(Typo::body()).ascent() + 0.5;
    p.drawEllipse(QRectF(0, bottom - diameter, diameter, diameter));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// HeroGlyph

HeroGlyph::HeroGlyph(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QAbstractButton(parent), engine_(engine), nav_(nav) {
  setFixedSize(kSize, kSize);
  setFocusPolicy(Qt::NoFocus);  // Space acts through its shortcut only
  setAttribute(Qt::WA_Hover);
  glyph_ = new VoiceGlyph(engine.voice(), tone(engine), false, this);
  glyph_->setGeometry(0, 0, kSize, kSize);
  // The glyph covers the whole button, so without this it would take the mouse events meant for
  // the button beneath.
  glyph_->setAttribute(Qt::WA_TransparentForMouseEvents);
  PanelMeters::follow(engine.meters(), glyph_, [g = glyph_](const MeterReadings& r) { g->setMeters(r); });
  connect(this, &QAbstractButton::clicked, this, [this] { engine_.toggle(); });
  space_ = PanelKeys::add(this, QKeySequence(Qt::Key_Space), [this] {
    // Tested again at the moment of the key press, in addition to the enabling done in refresh, so
    // Space can't toggle the engine while a voice is being edited.
    if (!nav_.editingVoice()) engine_.toggle();
  });
  // The braced list needs one common pointer type, so a signal added here must have the same
  // signature as the others.
  for (auto signal : {&ScramblerEngine::runningChanged, &ScramblerEngine::bypassChanged,
                      &ScramblerEngine::voiceChanged, &ScramblerEngine::phaseChanged,
                      &ScramblerEngine::autoModeChanged, &ScramblerEngine::driverStateChanged})
    connect(&engine, signal, this, &HeroGlyph::refresh);
  connect(&nav, &PanelNavigation::editingVoiceChanged, this, &HeroGlyph::refresh);
  // Signals report only later changes, so the first state has to be read here.
  refresh();
}

// A running engine decides the tone by bypass alone; the phase counts only when it is stopped.
GlyphTone HeroGlyph::tone(const ScramblerEngine& e) {
  if (disguised(e)) return GlyphTone::live;
  if (bypassing(e)) return GlyphTone::caution;
  return e.phase() == ScramblerEngine::Phase::ready ? GlyphTone::ready : GlyphTone::dormant;
}

QString HeroGlyph::accessibilityValue(const ScramblerEngine& e) {
  if (bypassing(e)) return QStringLiteral("Bypass");
  if (disguised(e)) return QStringLiteral("Disguised");
  return e.phase() == ScramblerEngine::Phase::ready ? QStringLiteral("Ready") : QStringLiteral("Off");
}

// Sets everything from the current state instead of from the signal that fired, so repeated or
// reordered signals do no harm.
void HeroGlyph::refresh() {
  glyph_->setVoice(engine_.voice());
  glyph_->setTone(tone(engine_));
  space_->setEnabled(!nav_.editingVoice());
  const bool running = engine_.running();
  setToolTip(running ? QStringLiteral("Stop (Space)") : QStringLiteral("Start (Space)"));
  setAccessibleName(running ? QStringLiteral("Stop disguising") : QStringLiteral("Start disguising"));
  setAccessibleDescription(accessibilityValue(engine_));
}

void HeroGlyph::enterEvent(QEnterEvent* e) {
  glyph_->setHighlighted(true);
  QAbstractButton::enterEvent(e);
}

void HeroGlyph::leaveEvent(QEvent* e) {
  glyph_->setHighlighted(false);
  QAbstractButton::leaveEvent(e);
}

// Limits clicks to the circle inside the square widget. A corner lies about 0.71 × kSize from the
// centre, beyond the radius of 0.5 × kSize, so it doesn't toggle the engine.
bool HeroGlyph::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  return std::hypot(d.x(), d.y()) <= kSize / 2.0;
}

// ---------------------------------------------------------------------------
// VoiceChip

VoiceChip::VoiceChip(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QAbstractButton(parent), engine_(engine), ticker_(this, [this] { return hover_.running(); }) {
  setFixedHeight(kHeight);
  // Maximum makes sizeHint the upper limit: the chip never stretches past its name, but may shrink
  // towards minimumSizeHint.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setToolTip(QStringLiteral("Voice: saved voices and fine-tuning"));
  setAccessibleDescription(QStringLiteral("Opens voice settings"));
  connect(this, &QAbstractButton::clicked, this, [&nav] { nav.setPage(PanelNavigation::Page::voice); });
  for (auto signal : {&ScramblerEngine::voiceChanged, &ScramblerEngine::savedVoicesChanged,
                      &ScramblerEngine::voiceEngineChanged})
    connect(&engine, signal, this, &VoiceChip::refresh);
  refresh();
}

void VoiceChip::refresh() {
  setText(engine_.voiceName());
  setAccessibleName(QStringLiteral("Voice, ") + text());
  // The width hint depends on the name, so the layout must ask for it again; update alone would
  // repaint at the old width.
  updateGeometry();
  update();
}

QSize VoiceChip::sizeHint() const {
  // Must add up the same parts that shownName subtracts. With a name of 80.3 and 40 for the rest,
  // the hint is 121, which leaves 81 for the name, so rounding up spares it from being cut.
  const double w = Typo::horizontalAdvance(Typo::bodyStrong(), text()) + kSpacing + kChevron + 2 * kPadding;
  return {static_cast<int>(std::ceil(w)), kHeight};
}

QSize VoiceChip::minimumSizeHint() const {
  // Leaves the name out, which is what lets a layout squeeze the chip until the name is elided.
  return {static_cast<int>(std::ceil(2 * kPadding + kSpacing + kChevron)), kHeight};
}

QString VoiceChip::shownName() const {
  // Clamped at zero, since a chip narrower than its padding and chevron would give a negative
  // width.
  const double available = std::max(0.0, width() - 2 * kPadding - kSpacing - kChevron);
  // Measured as it is drawn, so the cut name never runs into the padding.
  if (Typo::horizontalAdvance(Typo::bodyStrong(), text()) <= available) return text();
  return QFontMetricsF(Typo::bodyStrong()).elidedText(text(), Qt::ElideRight, available);
}

void VoiceChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the 1-wide outline on whole pixels and keeps it from being
  // clipped at the widget's edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = Theme::hover().resolve(this);
  // Scales the hover colour's own alpha, so an amount of 0 leaves only the outline and 1 gives the
  // full hover colour.
  fill.setAlphaF(fill.alphaF() * hover_.amount());
  p.setPen(QPen(Theme::hairline().resolve(this), 1));
  p.setBrush(fill);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  // The name never wraps; a name too long for the panel is cut short.
  const double chevron = kChevron;
  const QString name = shownName();
  const double nameWidth = Typo::horizontalAdvance(Typo::bodyStrong(), name);
  // Centres name, gap and chevron as one group, using the width of the name as shown, so a cut
  // name stays centred too.
  const double x = (width() - (nameWidth + kSpacing + chevron)) / 2;
  p.setPen(Theme::text().resolve(this));
  Typo::drawText(p, QRectF(x, 0, nameWidth + 1, kHeight), Qt::AlignLeft | Qt::AlignVCenter, name, Typo::bodyStrong());
  Symbols::draw(p, SymbolIcon::chevronRight, QPointF(x + nameWidth + kSpacing + chevron / 2, kHeight / 2.0), chevron,
                QFont::Bold, Theme::text3().resolve(this));
}

void VoiceChip::enterEvent(QEnterEvent* e) {
  // Sets the new hover target first, then kicks the ticker, whose condition is that the hover
  // animation is running.
  hover_.set(true);
  ticker_.kick();
  QAbstractButton::enterEvent(e);
}

void VoiceChip::leaveEvent(QEvent* e) {
  hover_.set(false);
  ticker_.kick();
  QAbstractButton::leaveEvent(e);
}

// Leaves the corners outside the rounded ends unclickable, to match the drawn shape.
bool VoiceChip::hitButton(const QPoint& pos) const {
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(rect()), kHeight / 2.0, kHeight / 2.0);
  return capsule.contains(pos);
}

// ---------------------------------------------------------------------------
// MainPage

MainPage::Words MainPage::words(const ScramblerEngine& e) {
  // The phase is reached only once both running cases are ruled out, so a running engine never
  // reads as ready or off.
  if (bypassing(e)) return {QStringLiteral("Not disguised"), QStringLiteral("Bypass is on. Your real voice is being sent.")};
  if (disguised(e)) return {QStringLiteral("Disguised"), QStringLiteral("Live on Ombrelin Microphone")};
  if (e.phase() == ScramblerEngine::Phase::ready)
    return {QStringLiteral("Ready"),
            QStringLiteral("Click the shape to start, or pick\nOmbrelin Microphone in your call app.")};
  return {QStringLiteral("Off"), QStringLiteral("Click the shape or press Space to begin.")};
}

MainPage::MainPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addSpacing(24);
  hero_ = new HeroGlyph(engine, nav, this);
  column->addWidget(hero_, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  title_ = new TextLabel(QString(), Typo::display(), Theme::text(), Qt::AlignHCenter, TextLabel::Wrap::singleLine, 0,
                         this);
  column->addWidget(title_, 0, Qt::AlignHCenter);
  column->addSpacing(8);
  auto* subtitleRow = new QHBoxLayout;
  subtitleRow->setContentsMargins(20, 0, 20, 0);
  subtitleRow->setSpacing(6);
  subtitleRow->addStretch(1);
  // Dot and subtitle are both aligned to the top because the dot's offset is measured from the top
  // of the first text line; centring either would lift it off the baseline.
  dot_ = new LiveDot(this);
  subtitleRow->addWidget(dot_, 0, Qt::AlignTop);
  subtitle_ = new TextLabel(QString(), Typo::body(), Theme::text2(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 2, this);
  subtitleRow->addWidget(subtitle_, 0, Qt::AlignTop);
  subtitleRow->addStretch(1);
  column->addLayout(subtitleRow);
  // The trace's place: empty while stopped, so the page is shorter.
  traceSlot_ = new QWidget(this);
  auto* slotLayout = new QVBoxLayout(traceSlot_);
  // The 16 above the trace belongs to the slot, so it disappears when the slot is hidden. With the
  // 48-high trace, starting makes the page 64 taller.
  slotLayout->setContentsMargins(20, 16, 20, 0);
  column->addWidget(traceSlot_);
  column->addSpacing(16);
  // The chip keeps the page's side margins, so a long name is cut short
  // inside a whole capsule instead of running it into the panel's edges.
  auto* chipRow = new QHBoxLayout;
  chipRow->setContentsMargins(20, 0, 20, 0);
  chip_ = new VoiceChip(engine, nav, this);
  chipRow->addWidget(chip_, 0, Qt::AlignHCenter);
  column->addLayout(chipRow);
  column->addSpacing(24);

  // This button is in no layout, so it is given its size here and its position in resizeEvent.
  settings_ = StyledButton::icon(SymbolIcon::gearshape, 14, QFont::Medium, this);
  settings_->resize(settings_->sizeHint());
  settings_->setToolTip(QStringLiteral("Settings (Ctrl+,)"));
  settings_->setAccessibleName(QStringLiteral("Settings"));
  connect(settings_, &QAbstractButton::clicked, this, [&nav] { nav.setPage(PanelNavigation::Page::settings); });
  // Goes through the button's own click, so key and mouse share one path.
  PanelKeys::add(settings_, QKeySequence(Qt::CTRL | Qt::Key_Comma), [b = settings_] { b->click(); });
  PanelKeys::add(this, QKeySequence(Qt::CTRL | Qt::Key_R), [&engine] { engine.shuffleVoice(); });

  // Voice changes are absent because nothing set in refresh depends on the voice; the glyph and
  // the chip listen for them themselves.
  for (auto signal : {&ScramblerEngine::runningChanged, &ScramblerEngine::bypassChanged,
                      &ScramblerEngine::phaseChanged, &ScramblerEngine::autoModeChanged,
                      &ScramblerEngine::driverStateChanged})
    connect(&engine, signal, this, &MainPage::refresh);
  refresh();
}

void MainPage::refresh() {
  const Words w = words(engine_);
  title_->setText(w.title);
  title_->setColor(bypassing(engine_) ? Theme::caution() : Theme::text());
  subtitle_->setText(w.subtitle);
  dot_->setVisible(disguised(engine_));
  // Keeps one trace for exactly as long as the engine runs. Further signals during a run, such as
  // a bypass change, match neither branch, so the trace keeps its history and doesn't fade in
  // again.
  if (engine_.running() && !trace_) {
    // A new trace each start, so it fades in each time the disguise starts.
    trace_ = new PitchTrace(traceSlot_);
    trace_->setFixedHeight(48);
    traceSlot_->layout()->addWidget(trace_);
    PanelMeters::follow(engine_.meters(), trace_, [t = trace_](const MeterReadings& r) { t->setMeters(r); });
    fadeInOnAppear(trace_);
    trace_->show();
  } else if (!engine_.running() && trace_) {
    delete trace_;
    // The null pointer is what lets the next start build a new trace, and the visibility test
    // below reads it too.
    trace_ = nullptr;
  }
  traceSlot_->setVisible(trace_ != nullptr);
  // Runs on each refresh, so a trace begun in bypass has the caution look at once and a later
  // switch updates it.
  if (trace_) trace_->setCaution(engine_.bypass());
}

void MainPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Keeps the button 12 from the top and right edges: on a page 320 wide, a button of 28 goes to x
  // = 280.
  settings_->move(width() - 12 - settings_->width(), 12);
  // Keeps it above sibling widgets that might overlap the corner and take its clicks.
  settings_->raise();
}
