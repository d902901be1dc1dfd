/*
 * Runs the three-page introduction, together with the simulated voice and the glyphs that
 * illustrate it. The page number lives in PanelNavigation: buttons and arrow keys write it there,
 * and its change signal brings refresh(), which updates texts, dots and buttons and swaps the
 * picture when the page differs. DemoVoice feeds made-up readings to the second page's glyph and
 * pitch trace, and runs while the view is visible. Finishing or skipping sets the engine's
 * onboarding flag, which makes the panel replace this view.
 */
#include "Onboarding.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

#include "Buttons.h"
#include "MeterReadings.h"
#include "Motion.h"
#include "PacedTimer.h"
#include "PanelKeys.h"
#include "PanelMeters.h"
#include "PanelNavigation.h"
#include "PitchTrace.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceGlyph.h"

// ---------------------------------------------------------------------------
// DemoVoice

const std::vector<DemoVoice::Company>& DemoVoice::companies() {
  auto voice = [](float pitch, float formant, float scramble, std::vector<float> shape, float flatten, float drift,
                  float tilt) {
    // Fields not set here keep the defaults of VoiceParams.
    VoiceParams v;
    v.pitch = pitch;
    v.formant = formant;
    v.scramble = scramble;
    v.shape = std::move(shape);
    v.flatten = flatten;
    v.drift = drift;
    v.tilt = tilt;
    return v;
  };
  static const std::vector<Company> list{
      {QStringLiteral("Acme"), voice(5.5f, 4.4f, 0.8f, {1, 1, -1}, 0.5f, 0.7f, 1.0f)},
      {QStringLiteral("Globex"), voice(-5.0f, -4.4f, 0.7f, {-1, -1, 1}, 0.4f, 0.6f, -1.0f)},
      {QStringLiteral("Initech"), voice(3.0f, 2.5f, 0.9f, {1, -0.6f, 1}, 0.6f, 0.8f, 0)},
  };
  return list;
}

DemoVoice::DemoVoice(QObject* parent) : QObject(parent), meters_(new LiveMeters(this)), idle_(new LiveMeters(this)) {
  // Running some ticks up front gives the meters a history, so the demo does not begin from empty
  // readings.
  for (int i = 0; i < kPreTicks; ++i) tick();
}

DemoVoice::~DemoVoice() { stop(); }

void DemoVoice::start() {
  // A second start while the timer runs must not create another one, or the demo would tick twice
  // as fast.
  if (timer_) return;
  // Paced from its start, so the demo keeps exactly 30 ticks a second.
  timer_ = new PacedTimer(LiveMeters::kPushesPerSecond, this);
  connect(timer_, &PacedTimer::timeout, this, &DemoVoice::tick);
  timer_->start();
}

void DemoVoice::stop() {
  if (timer_) delete timer_;
}

void DemoVoice::tick() {
  // Time advances by a fixed thirtieth of a second per tick, not by the clock, so the demo's
  // course is the same on every run and picks up where it stopped.
  t_ += 0.03333333333333333;
  const double t = t_;
  const double phase = std::fmod(t, 3.4);
  const double gate = std::sin(2 * std::numbers::pi * 2.3 * t);
  float c;
  // Each 3.4 s cycle has 2.7 s of speech and then a pause of 0.7 s. Within the speech, the 2.3 Hz
  // sine falls below -0.8 for about a fifth of its period, which cuts gaps of roughly 0.09 s,
  // about three ticks, like breaks between syllables.
  if (phase < 2.7 && gate > -0.8) {
    // Two slow sines of unrelated rates keep the curve from looking mechanical. The first value
    // stays within 15 percent of 118, about 100 to 136; the second stays within 7 percent of 151,
    // about 140 to 162.
    const double in = 118 * (1 + 0.11 * std::sin(1.9 * t) + 0.04 * std::sin(7.3 * t));
    const double out = 151 * (1 + 0.05 * std::sin(1.9 * t + 0.4) + 0.02 * std::sin(6.1 * t));
    meters_->push(0.35f, static_cast<float>(in), static_cast<float>(out));
    // The spectrum's strength swings between 0.5 and 1.0 during speech; gaps and pauses use 0.08,
    // so the bands sink but do not vanish.
    c = 0.75f + 0.25f * static_cast<float>(std::sin(9 * t));
  } else {
    meters_->push(0.02f, 0, 0);
    c = 0.08f;
  }
  QList<float> bands(32);
  for (int j = 0; j < 32; ++j) {
    // Dividing by 31 rather than 32 lets the 32 bands span 0 to 1 with both ends included.
    const float x = static_cast<float>(j) / 31.f;
    const float low = std::exp(-std::pow((x - 0.3f) / 0.1f, 2.f));
    const float mid = 0.65f * std::exp(-std::pow((x - 0.55f) / 0.09f, 2.f));
    const float high = std::exp(-std::pow((x - 0.75f) / 0.08f, 2.f));
    // Three bumps around 0.3, 0.55 and 0.75 sit on a floor that slopes down towards the high
    // bands. The floor is still 0.25 - 0.15 = 0.10 at the top end, so no band turns negative and
    // only the upper bound needs a clamp.
    bands[j] = std::min(1.f, c * (0.25f + 0.75f * (0.85f * low + mid + 0.45f * high) - 0.15f * x));
  }
  meters_->setBands(bands);
}

// ---------------------------------------------------------------------------
// MorphingGlyph

MorphingGlyph::MorphingGlyph(const VoiceParams& initial, QWidget* parent) : QWidget(parent) {
  glyph_ = new VoiceGlyph(initial, GlyphTone::ready, false, this, 0.6);
  // These readings are set once and not followed, so the glyph's movement comes from the changing
  // voices alone.
  glyph_->setMeters(PanelMeters::readings(idle_));
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { glyph_->setVoice(VoiceParams::random()); });
}

void MorphingGlyph::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // With reduced motion the timer stays off and the glyph keeps its initial voice. The setting is
  // read on each show, so a change takes effect the next time the widget appears.
  if (!Motion::reduceMotion()) timer_.start();
}

void MorphingGlyph::hideEvent(QHideEvent* e) {
  timer_.stop();
  QWidget::hideEvent(e);
}

// The glyph is in no layout, so it has to be fitted to the widget by hand.
void MorphingGlyph::resizeEvent(QResizeEvent*) { glyph_->setGeometry(rect()); }

// ---------------------------------------------------------------------------
// OnboardingView

const std::array<OnboardingView::Page, 3>& OnboardingView::pages() {
  static const std::array<Page, 3> list{{
      {QStringLiteral("A voice that isn’t yours"),
       QStringLiteral("Ombrelin is a private microphone. People hear every word clearly, spoken by a different, "
                      "natural-sounding voice.")},
      {QStringLiteral("Works in any call app"),
       QStringLiteral("Choose Ombrelin Microphone in Zoom, Meet, Teams or your browser. It turns on when they listen, "
                      "off when they stop.")},
      {QStringLiteral("Voices matched to you"),
       QStringLiteral("Read a short text once, and Ombrelin keeps the voices that hide you best. Save one for each "
                      "company.")},
  }};
  return list;
}

namespace {

// One row of page dots, the shown page's filled in the text colour.
class PageDots : public QWidget {
 public:
  static constexpr double diameter = 5, spacing = 7;
  PageDots(int count, QWidget* parent) : QWidget(parent), count_(count) {
    // Three dots take 3 * 5 + 2 * 7 = 29 pixels in width and 5 in height.
    setFixedSize(static_cast<int>(count * diameter + (count - 1) * spacing), static_cast<int>(diameter));
  }
  void setShown(int page) {
    shown_ = page;
    // Pages count from 0 in the code and from 1 for screen readers, so the first of three reads
    // "Page 1 of 3".
    setAccessibleName(QStringLiteral("Page %1 of %2").arg(page + 1).arg(count_));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count_; ++i) {
      QColor c = (i == shown_ ? Theme::text() : Theme::text3()).resolve(this);
      if (i != shown_) c.setAlphaF(c.alphaF() * 0.6);
      p.setBrush(c);
      // Each dot starts 12 after the one before it: 0, 12, 24.
      p.drawEllipse(QRectF(i * (diameter + spacing), 0, diameter, diameter));
    }
  }

 private:
  int count_;
  int shown_ = 0;
};

// Fades a widget in over the onboarding's page change.
void crossFadeIn(QWidget* w) {
  auto* effect = new QGraphicsOpacityEffect(w);
  effect->setOpacity(0);
  // The widget owns the effect, and setting a new one deletes the old. That matters for the text
  // block, which is reused and may still be fading when pages change within 250 ms.
  w->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", w);
  fade->setDuration(250);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  // The platform's ease-in-out: cubic Bézier 0.42, 0, 0.58, 1.
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  fade->setEasingCurve(curve);
  QObject::connect(fade, &QPropertyAnimation::finished, w, [w] { w->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

QWidget* glyphWithName(const DemoVoice::Company& company, DemoVoice& demo, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* glyph = new VoiceGlyph(company.voice, GlyphTone::ready, false, box, 0.6);
  glyph->setFixedSize(70, 70);
  // Idle readings are handed over once, so these glyphs show the shape of each voice without
  // following the running demo.
  glyph->setMeters(PanelMeters::readings(demo.idle()));
  column->addWidget(glyph, 0, Qt::AlignHCenter);
  column->addWidget(new TextLabel(company.name, Typo::caption(), Theme::text2(), Qt::AlignHCenter,
                                  TextLabel::Wrap::singleLine, 0, box),
                    0, Qt::AlignHCenter);
  return box;
}

}  // namespace

OnboardingView::OnboardingView(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 24, 0, 16);
  column->setSpacing(0);
  visualSlot_ = new QWidget(this);
  // The fixed height keeps the text and buttons in place while pictures of different make-up are
  // swapped in the slot.
  visualSlot_->setFixedHeight(152);
  new QVBoxLayout(visualSlot_);
  visualSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(visualSlot_);
  column->addSpacing(16);

  textBlock_ = new QWidget(this);
  auto* text = new QVBoxLayout(textBlock_);
  text->setContentsMargins(20, 0, 20, 0);
  text->setSpacing(8);
  title_ = new TextLabel(QString(), Typo::display(), Theme::text(), Qt::AlignHCenter, TextLabel::Wrap::singleLine, 0,
                         textBlock_);
  body_ = new TextLabel(QString(), Typo::body(), Theme::text2(), Qt::AlignHCenter, TextLabel::Wrap::wrap, 2,
                        textBlock_);
  text->addWidget(title_);
  // The body keeps the height of the longest page's, so the dots and the
  // button stay put while the pages change.
  body_->setMinimumHeight(64);
  text->addWidget(body_, 0, Qt::AlignTop);
  column->addWidget(textBlock_);
  column->addSpacing(12);

  auto* dots = new PageDots(static_cast<int>(pages().size()), this);
  dots_ = dots;
  column->addWidget(dots_, 0, Qt::AlignHCenter);
  column->addSpacing(24);

  primary_ = StyledButton::primary(QString(), this);
  auto* primaryRow = new QHBoxLayout;
  primaryRow->setContentsMargins(20, 0, 20, 0);
  primaryRow->addWidget(primary_);
  column->addLayout(primaryRow);
  // Lets Return and Enter press the button, whichever label it carries at the time.
  PanelKeys::bindDefaultAction(primary_);
  connect(primary_, &QAbstractButton::clicked, this, &OnboardingView::next);
  column->addSpacing(12);

  skip_ = StyledButton::quiet(QStringLiteral("Skip"), Theme::text2(), this);
  column->addWidget(skip_, 0, Qt::AlignHCenter);
  connect(skip_, &QAbstractButton::clicked, this, [this] { engine_.setOnboardingDone(true); });
  // Invisible but holding its place, so the page does not jump on the last page.
  skip_->setGraphicsEffect(new QGraphicsOpacityEffect(skip_));

  // At either end the arrows ask for page -1 or one past the last; go() turns such targets down.
  PanelKeys::add(this, QKeySequence(Qt::Key_Left), [this] { go(shownPage() - 1); });
  PanelKeys::add(this, QKeySequence(Qt::Key_Right), [this] { go(shownPage() + 1); });
  connect(&nav, &PanelNavigation::onboardingPageChanged, this, &OnboardingView::refresh);
  connect(&engine, &ScramblerEngine::driverStateChanged, this, &OnboardingView::refresh);
  // The first call also builds the first picture, since visualPage_ is still negative and so
  // differs from any page.
  refresh();
}

// The clamp makes the result a valid index into pages() even if the stored number lies outside the
// range.
int OnboardingView::shownPage() const { return std::clamp(nav_.onboardingPage(), 0, last); }

bool OnboardingView::needsInstall() const {
  // The same two states send MenuBarPanel::gateFor to the setup page, so the button's "Set Up
  // Microphone" agrees with what follows. Keep the two tests in step.
  return engine_.driverState() == DriverState::notInstalled || engine_.driverState() == DriverState::outdated;
}

void OnboardingView::next() {
  if (nav_.onboardingPage() < last)
    go(shownPage() + 1);
  else
    engine_.setOnboardingDone(true);
}

void OnboardingView::go(int target) {
  if (target < 0 || target >= static_cast<int>(pages().size()) || target == shownPage()) return;
  // Nothing is redrawn here: the navigation's change signal calls refresh(), so a page set from
  // elsewhere takes the same path.
  nav_.setOnboardingPage(target);
}

void OnboardingView::refresh() {
  const int page = shownPage();
  // A driver change also lands here. The page is then the same, so just the texts and buttons are
  // refreshed and a running picture is not restarted.
  const bool pageChanged = page != visualPage_;
  title_->setText(pages()[page].title);
  body_->setText(pages()[page].body);
  static_cast<PageDots*>(dots_)->setShown(page);
  const bool onLast = nav_.onboardingPage() >= last;
  primary_->setText(!onLast ? QStringLiteral("Continue")
                    : needsInstall() ? QStringLiteral("Set Up Microphone")
                                     : QStringLiteral("Get Started"));
  primary_->updateGeometry();
  // The cast relies on the opacity effect installed in the constructor, so that must happen before
  // the first refresh() and no other kind of effect may take its place.
  static_cast<QGraphicsOpacityEffect*>(skip_->graphicsEffect())->setOpacity(onLast ? 0 : 1);
  // A button at zero opacity would still take clicks and focus, so it is disabled as well.
  skip_->setEnabled(!onLast);
  if (pageChanged) {
    // The first picture appears without a fade, as there is no earlier page to change from.
    const bool first = visualPage_ < 0;
    showVisual(page);
    if (!first) {
      crossFadeIn(visual_);
      crossFadeIn(textBlock_);
    }
  }
}

void OnboardingView::showVisual(int page) {
  // A new picture per visit, so the morphing glyph starts again from the mark.
  delete visual_;
  visualPage_ = page;
  auto* v = new QWidget(visualSlot_);
  if (page == 0) {
    auto* row = new QHBoxLayout(v);
    row->setContentsMargins(0, 0, 0, 0);
    auto* morphing = new MorphingGlyph(VoiceParams::brandMark(), v);
    morphing->setFixedSize(152, 152);
    row->addWidget(morphing, 0, Qt::AlignCenter);
  } else if (page == 1) {
    auto* column = new QVBoxLayout(v);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addStretch(1);
    auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), GlyphTone::live, false, v, 0.6);
    glyph->setFixedSize(104, 104);
    // The glyph's 104, the spacing of 10 and the trace's 38 add up to the slot's 152, so enlarging
    // one means shrinking another or raising the slot's height.
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* trace = new PitchTrace(v);
    trace->setFixedHeight(38);
    auto* traceRow = new QHBoxLayout;
    traceRow->setContentsMargins(20, 0, 20, 0);
    traceRow->addWidget(trace);
    column->addLayout(traceRow);
    column->addStretch(1);
    // Glyph and trace follow the same meters, so both move with the same simulated speech.
    PanelMeters::follow(demo_.meters(), glyph, [glyph](const MeterReadings& r) { glyph->setMeters(r); });
    PanelMeters::follow(demo_.meters(), trace, [trace](const MeterReadings& r) { trace->setMeters(r); });
  } else {
    auto* row = new QHBoxLayout(v);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    row->addStretch(1);
    for (const auto& company : DemoVoice::companies()) row->addWidget(glyphWithName(company, demo_, v), 0, Qt::AlignVCenter);
    row->addStretch(1);
  }
  visual_ = v;
  visualSlot_->layout()->addWidget(v);
  v->show();
}

void OnboardingView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The demo is tied to visibility, so it costs no timer ticks while the panel is closed.
  demo_.start();
}

void OnboardingView::hideEvent(QHideEvent* e) {
  demo_.stop();
  QWidget::hideEvent(e);
}
