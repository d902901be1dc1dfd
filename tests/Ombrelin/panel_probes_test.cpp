// The panel-geometry and setup-freeze probes as they run: the application's
// own executable on a private X server with a tray host, settings and
// folders in a temporary home, the simulated devices (a built-in microphone
// as the default input). Each run's log lines, film frames, settings and exit
// status are read afterwards. Timings are printed, never judged.
// Test needs: plugin-bundle app
#define PANEL_TEST_XVFB
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <set>

#include "ApplicationProcess.h"
#include "PanelTestSupport.h"
#include "StatusBarController.h"

namespace {

const QString kDomain = QStringLiteral("org.ombrelin.Ombrelin");

struct ProbeRun {
  bool finished = false;
  int exitCode = -1;
  QStringList log;
  QString errors;
};

void setOnboardingDone(bool done) {
  auto defaults = UserDefaults::suite(kDomain);
  ASSERT_TRUE(defaults);
  ASSERT_TRUE(defaults->set(done, QStringLiteral("onboardingDone")));
}

bool onboardingDone() {
  auto defaults = UserDefaults::suite(kDomain);
  defaults->synchronize();
  return defaults->boolForKey(QStringLiteral("onboardingDone"));
}

// The application with `environment` added to the test's own (which holds
// the X server, the home folder and the plug-in folder).
ProbeRun runApplication(const std::map<QString, QString>& environment, const QString& logPath) {
  QProcessEnvironment env = application_process::environment();
  for (const auto& [name, value] : environment) env.insert(name, value);
  QProcess app;
  app.setProcessEnvironment(env);
  app.start(QStringLiteral(OMBRELIN_APP_EXECUTABLE), {});
  ProbeRun run;
  run.finished = app.waitForFinished(60'000) && app.exitStatus() == QProcess::NormalExit;
  if (!run.finished) app.kill();
  run.exitCode = app.exitCode();
  run.errors = QString::fromUtf8(app.readAllStandardError());
  QFile log(logPath);
  if (log.open(QIODevice::ReadOnly)) run.log = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
  return run;
}

struct Sample {
  double t, top, height, contentTop;
};

class PanelFrameProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.isValid()); }
  QString logPath() const { return folder.filePath(QStringLiteral("panel.log")); }
  QString filmFolder() const { return folder.filePath(QStringLiteral("film")); }

  // Splits the log into its geometry samples before, between and after the
  // two markers; every line is one of the three kinds.
  static void parse(const QStringList& log, std::vector<Sample> (&parts)[3]) {
    static const QRegularExpression line(
        QStringLiteral(R"(^(\d+\.\d{3}) top=(-?\d+\.\d) height=(\d+\.\d) contentTop=(-?\d+\.\d)$)"));
    int part = 0;
    for (const QString& text : log) {
      if (text == QLatin1String("# expand")) {
        EXPECT_EQ(part, 0);
        part = 1;
        continue;
      }
      if (text == QLatin1String("# collapse")) {
        EXPECT_EQ(part, 1);
        part = 2;
        continue;
      }
      const auto m = line.match(text);
      ASSERT_TRUE(m.hasMatch()) << text.toStdString();
      parts[part].push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                             m.captured(4).toDouble()});
    }
    EXPECT_EQ(part, 2);
  }

  QTemporaryDir folder;
};

TEST_F(PanelFrameProbeTest, RecordsThePanelGrowingAndShrinkingUnderItsFixedTopAndFilmsBothAnimations) {
  struct Case {
    const char* mode;         // nullptr: the variable is absent
    bool onboarding;          // the run starts on the onboarding
    bool returnsToItsHeight;  // the collapse undoes the expand
    bool heightChanges;       // the expand changes the height
  } cases[] = {
      {nullptr, false, true, true},  {"settings", false, true, true}, {"SETTINGS", false, true, true},
      {"voice", false, true, true},  {"about", false, true, true},    {"bypass", false, true, true},
      {"live", false, true, true},   {"onboarding", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(no mode)");
    QDir(filmFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(filmFolder()));
    QFile::remove(logPath());
    setOnboardingDone(true);
    std::map<QString, QString> env{{"OMBRELIN_PANELTEST", logPath()}};
    if (c.mode) env["OMBRELIN_PANELTEST_MODE"] = QString::fromLatin1(c.mode);
    const ProbeRun run = runApplication(env, logPath());
    ASSERT_TRUE(run.finished) << run.errors.toStdString();
    EXPECT_EQ(run.exitCode, 0);
    // Whatever the mode did to it, the setting ends as it began.
    EXPECT_TRUE(onboardingDone());

    std::vector<Sample> parts[3];
    parse(run.log, parts);
    for (const auto& part : parts) ASSERT_FALSE(part.empty());
    const Sample& first = parts[0].front();
    double previous = 0;
    std::set<double> heights;
    for (const auto& part : parts) {
      for (const Sample& s : part) {
        // In time order; two samples may share a millisecond when one
        // comes late.
        EXPECT_GE(s.t, previous);
        previous = s.t;
        // Opened at 0.3 s; the panel's top edge and the content's stay put.
        EXPECT_GE(s.t, 0.3);
        EXPECT_EQ(s.top, first.top);
        EXPECT_EQ(s.contentTop, s.top);
        heights.insert(s.height);
      }
    }
    const double before = parts[0].back().height, expanded = parts[1].back().height;
    if (c.returnsToItsHeight) {
      EXPECT_EQ(parts[2].back().height, before);
    }
    if (c.heightChanges) {
      EXPECT_NE(expanded, before);
      // The resize is animated: heights between the two ends were seen.
      EXPECT_TRUE(std::any_of(heights.begin(), heights.end(), [&](double h) {
        return h > std::min(before, expanded) && h < std::max(before, expanded);
      }));
    }

    // Frames of the panel window alone, numbered in order, taken in the two
    // animation windows only.
    const QStringList frames = QDir(filmFolder()).entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(frames.isEmpty());
    static const QRegularExpression name(QStringLiteral(R"(^film-(\d{3})-(\d+\.\d{3})\.png$)"));
    bool inFirst = false, inSecond = false;
    for (int i = 0; i < frames.size(); ++i) {
      const auto m = name.match(frames[i]);
      ASSERT_TRUE(m.hasMatch()) << frames[i].toStdString();
      EXPECT_EQ(m.captured(1).toInt(), i);
      const double t = m.captured(2).toDouble();
      inFirst = inFirst || (t >= 0.85 && t <= 1.35);
      inSecond = inSecond || (t >= 1.85 && t <= 2.3);
      EXPECT_TRUE((t >= 0.85 && t <= 1.35) || (t >= 1.85 && t <= 2.3)) << t;
      const QImage image(QDir(filmFolder()).filePath(frames[i]));
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.width(), StatusBarController::kPanelWidth);
      // A frame may fall between two geometry samples of the animation, so
      // its height lies within the logged range rather than on a logged value.
      EXPECT_GE(image.height(), *heights.begin());
      EXPECT_LE(image.height(), *heights.rbegin());
    }
    EXPECT_TRUE(inFirst);
    EXPECT_TRUE(inSecond);
  }
}

TEST_F(PanelFrameProbeTest, WithoutAFilmFolderTheRunStillEndsWithItsLog) {
  setOnboardingDone(false);
  const ProbeRun run = runApplication({{"OMBRELIN_PANELTEST", logPath()}, {"OMBRELIN_PANELTEST_MODE", "onboarding"}},
                                      logPath());
  ASSERT_TRUE(run.finished) << run.errors.toStdString();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.log.contains(QStringLiteral("# expand")));
  EXPECT_TRUE(run.log.contains(QStringLiteral("# collapse")));
  EXPECT_FALSE(QFileInfo::exists(filmFolder()));
  EXPECT_FALSE(onboardingDone());
}

TEST(SetupFreezeProbeTest, RecordsFromTheDefaultMicrophoneWithThePanelOnTheSetupPageThenCancels) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString logPath = folder.filePath(QStringLiteral("setup.log"));
  setOnboardingDone(true);
  const ProbeRun run = runApplication({{"OMBRELIN_SETUPTEST", logPath}}, logPath);
  ASSERT_TRUE(run.finished) << run.errors.toStdString();
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.log.size(), 9) << run.log.join('\n').toStdString();

  const auto start = QRegularExpression(
                         QStringLiteral(R"(^# start reading; mic: Built-in Microphone \(system default input id \d+\)$)"))
                         .match(run.log[0]);
  EXPECT_TRUE(start.hasMatch()) << run.log[0].toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^startRecording returned after \d+ ms; phase recording$)"))
                  .match(run.log[1])
                  .hasMatch())
      << run.log[1].toStdString();

  const QRegularExpression status(QStringLiteral(
      R"(^t\+(\d)s: recorded (\d+\.\d) s, level (\d\.\d{5}), longest main-thread gap so far (\d+) ms, (\d+) panel )"
      R"(resizes, (\d+) pings; mic callbacks (\d+), frames (\d+); panel open, page voiceSetup, phase recording$)"));
  double recorded = 0;
  int gap = 0;
  long pings = 0, callbacks = 0, frames = 0;
  for (int n = 1; n <= 6; ++n) {
    const QString& line = run.log[1 + n];
    const auto m = status.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), n);
    // Everything counts up: the recording runs on the microphone's thread
    // while the main thread keeps ticking.
    EXPECT_GT(m.captured(2).toDouble(), recorded);
    EXPECT_GE(m.captured(4).toInt(), gap);
    EXPECT_GE(m.captured(5).toInt(), 1);  // the panel opened
    EXPECT_GT(m.captured(6).toLong(), pings);
    EXPECT_GT(m.captured(7).toLong(), callbacks);
    EXPECT_GT(m.captured(8).toLong(), frames);
    recorded = m.captured(2).toDouble();
    gap = m.captured(4).toInt();
    pings = m.captured(6).toLong();
    callbacks = m.captured(7).toLong();
    frames = m.captured(8).toLong();
  }
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^CPU time used during the test: \d+\.\d s over ~6\.5 s$)"))
                  .match(run.log[8])
                  .hasMatch())
      << run.log[8].toStdString();
  std::printf("setup-freeze probe: longest main-thread gap %d ms\n", gap);
  ::testing::Test::RecordProperty("longest_gap_ms", gap);
}

}  // namespace
