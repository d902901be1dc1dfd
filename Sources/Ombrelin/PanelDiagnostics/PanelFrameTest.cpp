/*
 * Scripts one growth and one shrinking of the panel against a single monotonic clock and samples
 * them with two independent 120 Hz timers. One timer appends geometry lines to a text log, the
 * other grabs the panel window into memory. The environment picks a mode, which selects a matching
 * pair of steps in expand() and collapse(). Everything runs as event-loop callbacks on one Run
 * object, so the steps rely on their delays for their order: the film is written after its second
 * window has closed, and the log last, just before the exit request.
 */
#include "PanelFrameTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QScreen>
#include <QStringList>
#include <QTimer>

#include <cstdlib>
#include <utility>
#include <vector>

#include "DiagnosticTask.h"
#include "MenuBarPanel.h"
#include "PacedTimer.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "StatusBarController.h"

namespace PanelFrameTest {

namespace {

constexpr int kSamplesPerSecond = 120;
// The two animations' windows for the film, both ends included.
constexpr double kFilmWindows[2][2] = {{0.85, 1.35}, {1.85, 2.3}};

enum class Mode { settings, voice, about, bypass, live, onboarding };

Mode modeFrom(const char* value) {
  const QString v = value ? QString::fromUtf8(value) : QString();
  if (v == QLatin1String("voice")) return Mode::voice;
  if (v == QLatin1String("about")) return Mode::about;
  if (v == QLatin1String("bypass")) return Mode::bypass;
  if (v == QLatin1String("live")) return Mode::live;
  if (v == QLatin1String("onboarding")) return Mode::onboarding;
  return Mode::settings;  // also when absent, or in another case
}

// t is the grab's time in seconds on the run's clock. It goes into the file name, so a picture can
// be matched with the log lines around it.
struct Frame {
  double t;
  QImage image;
};

// One run's state, parented to the status-bar controller so its timers die
// with it; the process ends before that anyway.
class Run : public QObject {
 public:
  Run(StatusBarController& bar, ScramblerEngine& engine, QString logPath, Mode mode)
      : QObject(&bar), bar_(bar), engine_(engine), logPath_(std::move(logPath)), mode_(mode),
        geometryTimer_(kSamplesPerSecond, this), filmTimer_(kSamplesPerSecond, this) {}

  // The clock starts before a step is scheduled, so the logged times and the step delays share
  // nearly the same zero. The onboarding flag is read before the onboarding mode clears it,
  // because setOnboardingDone() also stores the value in the settings; finish() puts the old value
  // back.
  void begin() {
    clock_.start();
    onboardingWas_ = engine_.onboardingDone();
    if (mode_ == Mode::onboarding) {
      engine_.setOnboardingDone(false);
      bar_.navigation().setOnboardingPage(0);
    }
    connect(&geometryTimer_, &PacedTimer::timeout, this, &Run::recordGeometry);
    connect(&filmTimer_, &PacedTimer::timeout, this, &Run::film);
    geometryTimer_.start();
    filmTimer_.start();
    at(0.3, [this] { bar_.showPanel(); });
    // These two modes grow or shrink from the settings page. It is reached at 0.5 s, so this first
    // page change starts before the film window that opens at 0.85 s.
    if (mode_ == Mode::bypass || mode_ == Mode::about)
      at(0.5, [this] { bar_.navigation().setPage(PanelNavigation::Page::settings); });
    at(0.9, [this] {
      log_ << QStringLiteral("# expand");
      expand();
    });
    at(1.9, [this] {
      log_ << QStringLiteral("# collapse");
      collapse();
    });
    at(2.8, [this] { writeFilm(); });
    at(3.2, [this] { finish(); });
  }

 private:
  double seconds() const { return clock_.nsecsElapsed() / 1e9; }

  template <typename F>
  void at(double t, F step) {
    // The run is the timer's context object, so a step still pending when the run is destroyed is
    // dropped.
    QTimer::singleShot(int(t * 1000), Qt::PreciseTimer, this, std::move(step));
  }

  void expand() {
    PanelNavigation& nav = bar_.navigation();
    switch (mode_) {
      case Mode::settings:
        nav.setPage(PanelNavigation::Page::settings);
        break;
      case Mode::voice:
        nav.setPage(PanelNavigation::Page::voice);
        break;
      case Mode::about:
        nav.setPage(PanelNavigation::Page::about);
        break;
      case Mode::bypass:
        nav.setConfirming(PanelNavigation::Confirmation::bypass());
        break;
      case Mode::live:
        // Sets the running flag and fills the meters without starting an audio chain.
        engine_._preview(DriverState::installed, true);
        break;
      case Mode::onboarding:
        // The onboarding cross-fades its pages itself.
        nav.setOnboardingPage(1);
        break;
    }
  }

  void collapse() {
    PanelNavigation& nav = bar_.navigation();
    switch (mode_) {
      case Mode::settings:
      case Mode::voice:
        nav.setPage(PanelNavigation::Page::main);
        break;
      case Mode::about:
        nav.setPage(PanelNavigation::Page::settings);
        break;
      case Mode::bypass:
        nav.setConfirming(std::nullopt);
        break;
      case Mode::live:
        // setPreviewState() leaves the meters alone, so the trace pushed by expand() has to be
        // cleared separately.
        engine_.setPreviewState(DriverState::installed, false);
        engine_.meters().reset();
        break;
      case Mode::onboarding:
        nav.setOnboardingPage(2);
        break;
    }
  }

  void recordGeometry() {
    const QWidget* panel = bar_.panel();
    // Ticks before the panel opens leave no line, so the log starts with the first visible frame
    // and not at time 0.
    if (!panel->isVisible()) return;
    const QRect frame = panel->geometry();
    const QWidget* hosting = bar_.hosting();
    const double contentTop = hosting->mapToGlobal(QPoint(0, 0)).y();
    log_ << QString::asprintf("%.3f top=%.1f height=%.1f contentTop=%.1f", seconds(), double(frame.y()),
                              double(frame.height()), contentTop);
  }

  void film() {
    QWidget* panel = bar_.panel();
    if (!panel->isVisible()) return;
    const double t = seconds();
    bool inside = false;
    // Both ends count: 0.85 and 1.35 are inside, 1.36 is not, and no picture is taken again until
    // 1.85.
    for (const auto& window : kFilmWindows) inside = inside || (t >= window[0] && t <= window[1]);
    if (!inside) return;
    QScreen* screen = panel->screen();
    if (!screen) return;
    const QImage image = screen->grabWindow(panel->winId()).toImage();
    // A grab that returns a null image is skipped, so the number in a film file name counts stored
    // frames, not timer ticks.
    if (!image.isNull()) frames_.push_back({t, image});
  }

  void writeFilm() {
    // The last window closed at 2.3 s, so stopping the timer here cuts off no frame.
    filmTimer_.stop();
    const QString folder = QFileInfo(logPath_).absolutePath() + QStringLiteral("/film/");
    for (size_t i = 0; i < frames_.size(); ++i) {
      // A missing folder or a failed write loses the frame, nothing more.
      frames_[i].image.save(folder + QString::asprintf("film-%03d-%.3f.png", int(i), frames_[i].t), "PNG");
    }
    frames_.clear();
  }

  void finish() {
    geometryTimer_.stop();
    // Runs in every mode. Where the flag was not touched, the same value is stored once more.
    engine_.setOnboardingDone(onboardingWas_);
    DiagnosticTask::writeLog(logPath_, log_);
    QCoreApplication::exit(0);
  }

  StatusBarController& bar_;
  ScramblerEngine& engine_;
  const QString logPath_;
  const Mode mode_;
  QElapsedTimer clock_;
  bool onboardingWas_ = false;
  QStringList log_;
  std::vector<Frame> frames_;
  PacedTimer geometryTimer_, filmTimer_;
};

}  // namespace

void runIfRequested(StatusBarController& statusBar, ScramblerEngine& engine) {
  const char* path = std::getenv("OMBRELIN_PANELTEST");
  if (!path) return;
  auto* run = new Run(statusBar, engine, QString::fromLocal8Bit(path), modeFrom(std::getenv("OMBRELIN_PANELTEST_MODE")));
  run->begin();
}

}  // namespace PanelFrameTest
