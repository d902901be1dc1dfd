/*
 * Measures stalls of the main thread by letting a 10 ms timer record the longest distance between
 * its own ticks while the voice setup begins recording. begin() schedules the whole run by delays:
 * startReading() calls into the setup, tick() collects the gap, resize and ping counters, status()
 * prints them beside the recorder's figures, and finish() cancels the setup and writes the log.
 * The callbacks share Run's fields without a lock because they all arrive on the same event loop.
 */
#include "SetupFreezeTest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QStringList>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "AudioDevices.h"
#include "DiagnosticTask.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "SetupRecorder.h"
#include "StatusBarController.h"
#include "VoiceSetupController.h"

namespace SetupFreezeTest {

namespace {

constexpr int kGapTimerMs = 10;
// Seconds after begin(). The status lines fall at 2.5, 3.5 and so on up to 7.5 s; a change to
// these values must keep the last one ahead of the finish at 8 s.
constexpr double kOpenPanelAt = 0.3, kVoiceSetupPageAt = 0.8, kReadingAt = 1.5, kFinishAt = 8.0;
constexpr int kStatusLines = 6;

// User plus system time of the whole process, in seconds.
double cpuSeconds() {
  // Zeroed first, so a failed getrusage() reads as 0 s and not as leftover memory.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1'000'000.0; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QString printed(PanelNavigation::Page page) {
  // valueToKey() returns null for a value without a key, which becomes an empty string in the log.
  return QString::fromLatin1(QMetaEnum::fromType<PanelNavigation::Page>().valueToKey(int(page)));
}

QString printed(const VoiceSetupController::Phase& phase) {
  using Kind = VoiceSetupController::Phase::Kind;
  switch (phase.kind) {
    case Kind::screening:
      return QStringLiteral("screening(done: %1, total: %2)").arg(phase.progress.done).arg(phase.progress.total);
    case Kind::done:
      return QStringLiteral("done(%1, weak: %2)").arg(phase.count).arg(phase.weak ? "true" : "false");
    case Kind::failed:
      return QStringLiteral("failed(\"%1\")").arg(phase.message);
    case Kind::idle:
      return QStringLiteral("idle");
    case Kind::recording:
      return QStringLiteral("recording");
  }
  // Reached by a value outside the listed kinds. The switch has no default label, which lets the
  // compiler warn when a new kind is added.
  return {};
}

// One run's state, parented to the status-bar controller.
class Run : public QObject {
 public:
  Run(StatusBarController& bar, ScramblerEngine& engine, QString logPath)
      : QObject(&bar), bar_(bar), engine_(engine), logPath_(std::move(logPath)) {}

  void begin() {
    clock_.start();
    previousTick_ = now();
    bar_.keepOpenForTest = true;
    at(kOpenPanelAt, [this] { bar_.showPanel(); });
    at(kVoiceSetupPageAt, [this] { bar_.navigation().setPage(PanelNavigation::Page::voiceSetup); });
    // Baseline that finish() subtracts, so the CPU time spent on launching the application is left
    // out.
    cpuAtStart_ = cpuSeconds();

    defaultInputID_ = AudioHardware::uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice)
                          .value_or(kAudioObjectUnknown);
    for (const AudioDevice& device : engine_.devices()) {
      // The default input is taken only if it is a physical device. If it is virtual or missing
      // from the list, defaultInput_ stays empty and the setup keeps the device choice the engine
      // gave it.
      if (device.inputChannels > 0 && !device.isVirtual() && device.id == defaultInputID_) {
        defaultInput_ = device;
        break;
      }
    }
    if (defaultInput_) {
      const AudioObjectID id = defaultInput_->id;
      // Replaces the callback installed by the engine, which would return the microphone chosen in
      // the settings. The id is captured by value, so the callback does not depend on this object.
      engine_.voiceSetup().inputDevice = [id]() -> std::optional<AudioObjectID> { return id; };
    }

    at(kReadingAt, [this] { startReading(); });
    gapTimer_.setTimerType(Qt::PreciseTimer);
    gapTimer_.setInterval(kGapTimerMs);
    connect(&gapTimer_, &QTimer::timeout, this, &Run::tick);
    gapTimer_.start();
    for (int n = 1; n <= kStatusLines; ++n) at(kReadingAt + n, [this, n] { status(n); });
    at(kFinishAt, [this] { finish(); });
  }

 private:
  double now() const { return clock_.nsecsElapsed() / 1e9; }

  template <typename F>
  void at(double t, F step) {
    // Rounded and not cut, so a product that lands just under a whole millisecond is not scheduled
    // one millisecond early.
    QTimer::singleShot(int(std::lround(t * 1000)), Qt::PreciseTimer, this, std::move(step));
  }

  void startReading() {
    const QString mic = defaultInput_ ? defaultInput_->name : engine_.inputName();
    log_ << QStringLiteral("# start reading; mic: ") + mic + QStringLiteral(" (system default input id ") +
                QString::number(defaultInputID_) + QStringLiteral(")");
    // Moves the gap's reference to this moment, so the next tick measures the start of the
    // recording and not the wait before it.
    previousTick_ = now();
    VoiceSetupController& setup = engine_.voiceSetup();
    const double before = now();
    setup.startRecording();
    // Covers the call itself. Work that the setup leaves to later turns of the event loop shows up
    // in the tick gap instead.
    const double took = now() - before;
    log_ << QString::asprintf("startRecording returned after %.0f ms; phase %s", took * 1000,
                              qPrintable(printed(setup.phase())));
  }

  void tick() {
    const double t = now();
    // If the loop is blocked for 250 ms, the next tick sees one gap of about 250 ms and adds one
    // ping, not 25. The maximum runs from begin() on, so it includes stalls while the panel opens.
    longestGap_ = std::max(longestGap_, t - previousTick_);
    ++pings_;
    previousTick_ = t;
    const double height = bar_.panel()->height();
    // lastHeight_ starts at 0, so the first tick counts one resize if the panel already has a
    // height.
    if (std::abs(height - lastHeight_) > 0.5) {
      ++resizes_;
      lastHeight_ = height;
    }
  }

  void status(int n) {
    VoiceSetupController& setup = engine_.voiceSetup();
    const SetupRecorder& recorder = setup.recorder();
    log_ << QString::asprintf(
                "t+%ds: recorded %.1f s, level %.5f, longest main-thread gap so far %.0f ms, %d panel resizes, %d "
                "pings; mic callbacks %d, frames %d",
                n, recorder.seconds(), double(recorder.level()), longestGap_ * 1000, resizes_, pings_,
                int(recorder.callbacks()), int(recorder.framesSeen())) +
                QStringLiteral("; panel ") + (bar_.panel()->isVisible() ? "open" : "closed") +
                QStringLiteral(", page ") + printed(bar_.navigation().page()) + QStringLiteral(", phase ") +
                printed(setup.phase());
  }

  void finish() {
    gapTimer_.stop();
    engine_.voiceSetup().cancel();
    log_ << QString::asprintf("CPU time used during the test: %.1f s over ~6.5 s", cpuSeconds() - cpuAtStart_);
    DiagnosticTask::writeLog(logPath_, log_);
    QCoreApplication::exit(0);
  }

  StatusBarController& bar_;
  ScramblerEngine& engine_;
  const QString logPath_;
  QElapsedTimer clock_;
  QStringList log_;
  QTimer gapTimer_;
  double previousTick_ = 0;
  double longestGap_ = 0;
  int pings_ = 0;
  int resizes_ = 0;
  double lastHeight_ = 0;
  double cpuAtStart_ = 0;
  AudioObjectID defaultInputID_ = kAudioObjectUnknown;
  std::optional<AudioDevice> defaultInput_;
};

}  // namespace

void runIfRequested(StatusBarController& statusBar, ScramblerEngine& engine) {
  const char* path = std::getenv("OMBRELIN_SETUPTEST");
  if (!path) return;
  (new Run(statusBar, engine, QString::fromLocal8Bit(path)))->begin();
}

}  // namespace SetupFreezeTest
