// Prints how long the application takes from process start to its tray icon
// and to the panel's first paint (cold: the first controller of the process;
// warm: a second one), with the time of each start-up step, then the paint
// time of each page. Then the application's own executable and a bare Qt tray
// program, started alternately as the desktop starts them: the time from the
// start to the icon in the tray, and the resident memory at rest (panel
// closed, Efficient voice), both side by side; OMBRELIN_BENCH_OTHER_APP names
// a third executable to measure alongside (an earlier build, say). Runs on a
// private X server with a tray host of its own (Xvfb and trayer), settings
// in a temporary folder. Figures only.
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

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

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
  const double before = clock();
  session->bar = std::make_unique<StatusBarController>(*session->engine, nullptr, *session->themes);
  const double made = clock();
  waitFor([] { return session->bar->statusItem() && session->bar->statusItem()->geometry().width() > 0; });
  const double tray = clock() - start;
  std::printf("%-5s  status bar controller made in %.1f ms, icon in the tray %.1f ms later\n", label,
              (made - before) * 1e3, (clock() - made) * 1e3);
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

// ---------------------------------------------------------------- launches

xcb_atom_t internAtom(xcb_connection_t* x, const char* name) {
  auto* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

// Whether a window of process `pid` is shown inside another window (the
// tray's), as the tray host embeds an icon. Walks the whole window tree.
bool iconEmbedded(xcb_connection_t* x, xcb_window_t window, bool underRoot, xcb_atom_t pidAtom, uint32_t pid) {
  auto* tree = xcb_query_tree_reply(x, xcb_query_tree(x, window), nullptr);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int count = xcb_query_tree_children_length(tree);
  std::vector<xcb_get_property_cookie_t> pids;
  for (int i = 0; i < count; ++i) pids.push_back(xcb_get_property(x, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1));
  bool found = false;
  for (int i = 0; i < count; ++i) {
    auto* property = xcb_get_property_reply(x, pids[size_t(i)], nullptr);
    const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                      *static_cast<uint32_t*>(xcb_get_property_value(property)) == pid;
    free(property);
    if (found) continue;
    if (ours && underRoot) {
      auto* attributes = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
      auto* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, children[i]), nullptr);
      found = attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->width > 1;
      free(attributes);
      free(geometry);
    }
    if (!found) found = iconEmbedded(x, children[i], true, pidAtom, pid);
  }
  free(tree);
  return found;
}

struct Launch {
  double iconMs = -1;
  double rssMiB = 0, privateMiB = 0;
  bool libTorch = false;
};

double smapsMiB(const QByteArray& rollup, const char* field) {
  double kib = 0;
  for (const QByteArray& line : rollup.split('\n'))
    if (line.startsWith(field)) kib += line.mid(int(strlen(field))).trimmed().split(' ').value(0).toDouble();
  return kib / 1024.0;
}

// Starts `program`, waits for its icon, lets it rest, reads its memory and
// ends it.
Launch launch(xcb_connection_t* x, xcb_window_t root, xcb_atom_t pidAtom, const QString& program) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OMBRELIN_AUDIO_BACKEND"), QStringLiteral("simulated"));
  child.setProcessEnvironment(env);
  child.setStandardOutputFile(QProcess::nullDevice());
  child.setStandardErrorFile(QProcess::nullDevice());
  child.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  Launch result;
  const double start = monotonic();
  child.start(program, {});
  if (!child.waitForStarted(10000)) return result;
  const auto pid = uint32_t(child.processId());
  while (monotonic() - start < 30) {
    if (iconEmbedded(x, root, false, pidAtom, pid)) {
      result.iconMs = (monotonic() - start) * 1e3;
      break;
    }
    QThread::usleep(500);
  }
  QThread::sleep(3);  // at rest: start-up's deferred work done
  QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (rollup.open(QIODevice::ReadOnly)) {
    const QByteArray text = rollup.readAll();
    result.rssMiB = smapsMiB(text, "Rss:");
    result.privateMiB = smapsMiB(text, "Private_Clean:") + smapsMiB(text, "Private_Dirty:");
  }
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  if (maps.open(QIODevice::ReadOnly)) result.libTorch = maps.readAll().contains("libtorch");
  child.terminate();
  if (!child.waitForFinished(10000)) child.kill();
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void compareLaunches(const QString& display) {
  xcb_connection_t* x = xcb_connect(display.toUtf8().constData(), nullptr);
  if (xcb_connection_has_error(x)) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  const xcb_atom_t pidAtom = internAtom(x, "_NET_WM_PID");
  // The application as a returning user starts it: onboarding done, its own
  // runtime folder (single-instance guard), the simulated devices.
  auto appDefaults = UserDefaults::suite(QStringLiteral("org.ombrelin.Ombrelin"));
  appDefaults->set(true, QStringLiteral("onboardingDone"));
  appDefaults->synchronize();
  const QByteArray runtime = qgetenv("HOME") + "-runtime";
  mkdir(runtime.constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtime);
  struct Program {
    const char* name;
    QString program;
  };
  std::vector<Program> programs = {{"bare Qt tray", QStringLiteral(OMBRELIN_BARE_TRAY_APP)},
                                   {"Ombrelin", QStringLiteral(OMBRELIN_APP_EXECUTABLE)}};
  // Another build of the application to compare with, e.g. an earlier one.
  if (const QString other = qEnvironmentVariable("OMBRELIN_BENCH_OTHER_APP"); !other.isEmpty())
    programs.push_back({"other build", other});
  std::vector<double> icon[3], rss[3], priv[3];
  std::printf("\nlaunches, alternating: start to tray icon, resident memory at rest (private)\n");
  for (int round = 0; round < 5; ++round) {
    for (size_t p = 0; p < programs.size(); ++p) {
      const Launch run = launch(x, root, pidAtom, programs[p].program);
      std::printf("  %-13s %7.1f ms   %6.1f MiB (%5.1f MiB private)%s\n", programs[p].name, run.iconMs, run.rssMiB,
                  run.privateMiB, run.libTorch ? "  libtorch mapped" : "");
      icon[p].push_back(run.iconMs);
      rss[p].push_back(run.rssMiB);
      priv[p].push_back(run.privateMiB);
    }
  }
  std::printf("medians: bare %.1f ms, %.1f MiB (%.1f private); Ombrelin %.1f ms, %.1f MiB (%.1f private); "
              "ratios %.2fx start, %.2fx memory\n\n",
              median(icon[0]), median(rss[0]), median(priv[0]), median(icon[1]), median(rss[1]), median(priv[1]),
              median(icon[1]) / median(icon[0]), median(rss[1]) / median(rss[0]));
  if (programs.size() > 2) {
    std::printf("other build: %.1f ms, %.1f MiB (%.1f private); ratios %.2fx start, %.2fx memory\n\n",
                median(icon[2]), median(rss[2]), median(priv[2]), median(icon[2]) / median(icon[0]),
                median(rss[2]) / median(rss[0]));
  }
  xcb_disconnect(x);
}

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
  const double t0 = monotonic();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const double tApplication = monotonic();
  s.defaults = UserDefaults::suite(QStringLiteral("bench.startup"));
  const double tDefaults = monotonic();
  s.engine = std::make_unique<ScramblerEngine>(*s.defaults);
  const double tEngine = monotonic();
  s.themes = std::make_unique<ThemeSettings>(*s.defaults, true);
  const double tThemes = monotonic();
  std::printf("process start to main: %.1f ms; desktop set-up excluded: %.1f ms\n", entered * 1e3,
              (ready - entered) * 1e3);
  std::printf("steps, ms: application object %.1f, defaults %.1f, engine controller %.1f, themes %.1f\n",
              (tApplication - t0) * 1e3, (tDefaults - tApplication) * 1e3, (tEngine - tDefaults) * 1e3,
              (tThemes - tEngine) * 1e3);
  // Cold: everything since the process started, less the desktop's set-up.
  measure("cold", [] { return sinceProcessStart(); }, ready - entered);
  s.bar.reset();
  measure("warm", monotonic, monotonic());
  compareLaunches(display);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
