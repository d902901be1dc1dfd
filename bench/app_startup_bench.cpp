// Prints how long the application takes from process start to its tray icon
// and to the panel's first paint (cold: the first controller of the process;
// warm: a second one), then the paint time of each page. Runs on a private
// X server with a tray host of its own (Xvfb and trayer), settings in a
// temporary folder. Figures only.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <memory>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include "Foundation/UserDefaults.h"
#include "MenuBarPanel.h"
#include "ScramblerEngine.h"
#include "StatusBarController.h"
#include "Visuals.h"

namespace {

// Seconds since this process started, from the kernel's record of its start.
double sinceProcessStart() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  stat.open(QIODevice::ReadOnly);
  const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
  const double started = fields.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec * 1e-9 - started;
}

template <typename F>
bool waitFor(F done, int ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
  }
  return true;
}

struct PaintWatch : QObject {
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

struct Session {
  QTemporaryDir home;
  QProcess server, tray;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<ScramblerEngine> engine;
  std::unique_ptr<ThemeSettings> themes;
  std::unique_ptr<StatusBarController> bar;
  ~Session() {
    bar.reset();
    for (QProcess* p : {&tray, &server}) {
      p->terminate();
      p->waitForFinished(2000);
    }
  }
};
Session* session = nullptr;

// From the controller's construction to the icon in the tray, then to the
// open panel's first paint; both measured from `start` seconds.
void measure(const char* label, double (*clock)(), double start) {
  session->bar = std::make_unique<StatusBarController>(*session->engine, nullptr, *session->themes);
  waitFor([] { return session->bar->statusItem() && session->bar->statusItem()->geometry().width() > 0; });
  const double tray = clock() - start;
  PaintWatch watch;
  session->bar->hosting()->installEventFilter(&watch);
  session->bar->showPanel();
  waitFor([&] { return watch.painted; });
  const double paint = clock() - start;
  std::printf("%-5s  tray icon shown %7.1f ms   first panel paint %7.1f ms\n", label, tray * 1e3, paint * 1e3);
  session->bar->closePanel();
}

double monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

void PagePaint(benchmark::State& state, void (*prepare)(ScramblerEngine&, PanelNavigation&)) {
  StatusBarController& bar = *session->bar;
  // Open, as the user sees it: views that fade in on appearing have appeared.
  bar.showPanel();
  prepare(*session->engine, bar.navigation());
  // Fade-ins end first: a page half faded in paints less.
  QElapsedTimer settle;
  settle.start();
  waitFor([&] { return settle.elapsed() > 300; });
  MenuBarPanel* root = bar.hosting();
  root->resize(MenuBarPanel::kWidth, root->contentHeight());
  QImage image(root->size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    root->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}

void onboarding(ScramblerEngine& e, PanelNavigation& n) {
  e.setOnboardingDone(false);
  n.setOnboardingPage(1);
}
void setup(ScramblerEngine& e, PanelNavigation&) {
  e.setOnboardingDone(true);
  e.setPreviewState(DriverState::notInstalled, false);
}
void mainOff(ScramblerEngine& e, PanelNavigation&) {
  e.setOnboardingDone(true);
  e.setPreviewState(DriverState::installed, false);
}
void mainLive(ScramblerEngine& e, PanelNavigation&) {
  e.setOnboardingDone(true);
  e._preview(DriverState::installed, true);
}
BENCHMARK_CAPTURE(PagePaint, onboarding_demo, onboarding)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PagePaint, setup, setup)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PagePaint, main_off, mainOff)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PagePaint, main_disguised, mainLive)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const double entered = sinceProcessStart();
  Session s;
  session = &s;
  for (QProcess* p : {&s.server, &s.tray}) p->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    qputenv(v, (s.home.path() + "/" + v).toUtf8());
  s.server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  s.server.waitForReadyRead(30000);
  const QString display = ":" + QString::fromLatin1(s.server.readLine().trimmed());
  qputenv("DISPLAY", display.toUtf8());
  qputenv("QT_QPA_PLATFORM", "xcb");
  s.tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                          "24", "--SetDockType", "true"});
  s.tray.waitForStarted();
  QThread::msleep(800);  // the tray takes its selection
  // Start-up from here on is the application's own: the X server and tray
  // above stand for the desktop that is already running.
  const double ready = sinceProcessStart();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  s.defaults = UserDefaults::suite(QStringLiteral("bench.startup"));
  s.engine = std::make_unique<ScramblerEngine>(*s.defaults);
  s.themes = std::make_unique<ThemeSettings>(*s.defaults, true);
  std::printf("process start to main: %.1f ms; desktop set-up excluded: %.1f ms\n", entered * 1e3,
              (ready - entered) * 1e3);
  // Cold: everything since the process started, less the desktop's set-up.
  measure("cold", [] { return sinceProcessStart(); }, ready - entered);
  s.bar.reset();
  measure("warm", monotonic, monotonic());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
