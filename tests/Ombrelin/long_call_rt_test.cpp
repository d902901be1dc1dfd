// The long-call test as a process of its own, over a few minutes of call
// shortened to seconds: the header, one health line per minute from the
// calls since the previous line, the early and late stretches written beside
// the input; minutes that do not parse, and an input with no audio.
#include "DiagnosticModeRun.h"
#include "LongCallTest.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace diagnostic_test;
using ::testing::HasSubstr;

namespace {

constexpr double kRate = LongCallTest::kRate;

TEST(LongCallTest, WindowsLieTwoLoopsInAndAtTheLastLoopButOne) {
  struct Case {
    double loopSeconds;
    double callSeconds;
    double earlyFrom, lateFrom, length;  // seconds
  };
  for (const Case c : {Case{20, 300, 40, 280, 22}, Case{2, 10, 4, 8, 4}, Case{20, 310, 40, 280, 22},
                       Case{1.5, 60, 3, 58.5, 3.5}}) {
    const auto loop = int64_t(c.loopSeconds * kRate);
    const LongCallTest::Window early = LongCallTest::earlyWindow(loop);
    const LongCallTest::Window late = LongCallTest::lateWindow(loop, c.callSeconds * kRate);
    EXPECT_EQ(early.start, int64_t(c.earlyFrom * kRate)) << c.loopSeconds << " s loop";
    EXPECT_EQ(early.length, int64_t(c.length * kRate)) << c.loopSeconds << " s loop";
    EXPECT_EQ(late.start, int64_t(c.lateFrom * kRate)) << c.loopSeconds << " s loop, " << c.callSeconds << " s call";
    EXPECT_EQ(late.length, early.length);
  }
}

TEST(LongCallTest, MinutesThatDoNotParseStartNothing) {
  for (const char* minutes : {"abc", "", "2 min", "inf"}) {
    const ModeRun run = runMode({{QStringLiteral("OMBRELIN_LONGTEST"), QString::fromUtf8(minutes)}}, {},
                                {QStringLiteral("OMBRELIN_NEURALTEST")});
    ASSERT_TRUE(run.finished) << minutes;
    EXPECT_EQ(run.lines, QStringList{QStringLiteral("started nothing")}) << minutes;
  }
}

TEST(LongCallTest, EmptyInputIsRejectedWithItsReason) {
  QTemporaryDir folder;
  const QString input = folder.filePath(QStringLiteral("empty.wav"));
  LongCallTest::write({}, kRate, input);
  const ModeRun run = runMode({{QStringLiteral("OMBRELIN_LONGTEST"), QStringLiteral("1")},
                               {QStringLiteral("OMBRELIN_LONGTEST_IN"), input}},
                              {}, {QStringLiteral("OMBRELIN_NEURALTEST")});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.lines, QStringList{QStringLiteral("long test failed: the input \"%1\" holds no audio to loop").arg(input)})
      << run.errors.toStdString();
}

TEST(LongCallTest, ClockOffsetsBeyondTheBoundAreRefusedAndTheModeExits) {
  for (const char* ppm : {"-1000000", "-999999", "-10001", "10001", "5e6"}) {
    const ModeRun run = runMode({{QStringLiteral("OMBRELIN_LONGTEST"), QStringLiteral("0.05")},
                                 {QStringLiteral("OMBRELIN_LONGTEST_PPM"), QString::fromUtf8(ppm)}},
                                {}, {QStringLiteral("OMBRELIN_NEURALTEST"), QStringLiteral("OMBRELIN_LONGTEST_IN")});
    ASSERT_TRUE(run.finished) << ppm;
    EXPECT_EQ(run.exitCode, 0) << ppm;
    ASSERT_EQ(run.lines.size(), 1) << ppm << ": " << run.lines.join('|').toStdString();
    EXPECT_TRUE(run.lines[0].startsWith(QStringLiteral("long test failed: the output clock offset "))) << ppm;
    EXPECT_TRUE(run.lines[0].endsWith(QStringLiteral("ppm is outside ±10000 ppm"))) << ppm;
  }
}

TEST(LongCallTest, LoopsTheTwentySecondClipByDefault) {
  QTemporaryDir folder;
  QDir(folder.path()).mkpath(QStringLiteral("tests/audio"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(OMBRELIN_SOURCE_DIR "/tests/audio/arctic-20s.wav"),
                          folder.filePath(QStringLiteral("tests/audio/arctic-20s.wav"))));
  const ModeRun run = runMode({{QStringLiteral("OMBRELIN_LONGTEST"), QStringLiteral("0.25")}},
                              {QStringLiteral("--seconds-per-minute"), QStringLiteral("4")},
                              {QStringLiteral("OMBRELIN_NEURALTEST"), QStringLiteral("OMBRELIN_LONGTEST_IN"),
                               QStringLiteral("OMBRELIN_LONGTEST_PPM")},
                              folder.path());
  ASSERT_TRUE(run.finished) << run.errors.toStdString();
  EXPECT_EQ(run.lines, (QStringList{QStringLiteral("long call: 0 min, output clock +150 ppm, input "
                                                   "tests/audio/arctic-20s.wav (20 s loop)"),
                                    QStringLiteral("wrote long-early/long-late next to the input")}))
      << run.errors.toStdString();
  EXPECT_TRUE(QFile::exists(folder.filePath(QStringLiteral("tests/audio/arctic-20s.long-late.wav"))));
}

TEST(LongCallTest, ReportsEachMinuteAndWritesTheStretches) {
  // 2.5 minutes of 4 s over a 2 s loop: lines after 4 and 8 s, the call
  // ends at 10 s; early stretch 4 to 8 s, late one from 8 s to the end.
  QTemporaryDir folder;
  const QString input = writeSpeech(folder, QStringLiteral("loop.wav"), 2);
  const ModeRun run = runMode({{QStringLiteral("OMBRELIN_LONGTEST"), QStringLiteral("2.5")},
                               {QStringLiteral("OMBRELIN_LONGTEST_PPM"), QStringLiteral("150")},
                               {QStringLiteral("OMBRELIN_LONGTEST_IN"), input}},
                              {QStringLiteral("--seconds-per-minute"), QStringLiteral("4")},
                              {QStringLiteral("OMBRELIN_NEURALTEST")});
  ASSERT_TRUE(run.finished) << run.errors.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
  ASSERT_EQ(run.lines.size(), 4) << run.lines.join('\n').toStdString() << run.errors.toStdString();

  EXPECT_EQ(run.lines[0], QStringLiteral("long call: 2 min, output clock +150 ppm, input %1 (2 s loop)").arg(input));
  const QRegularExpression health(QStringLiteral(
      "^min +(\\d+): inference p50 +(\\d+\\.\\d) p99 +(\\d+\\.\\d) max +(\\d+\\.\\d) ms, late (\\d+) \\| "
      "model gaps +(\\d+) ms \\| output skips (\\d+) \\((\\d+) ms dropped\\), starves (\\d+) \\((\\d+) ms silent\\) "
      "\\| memory (\\d+) MB$"));
  for (int minute = 1; minute <= 2; ++minute) {
    const QString& line = run.lines[minute];
    const QRegularExpressionMatch m = health.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), minute);
    // Each line summarises its own minute's calls: present, and ordered.
    EXPECT_GT(m.captured(2).toDouble(), 0) << line.toStdString();
    EXPECT_LE(m.captured(2).toDouble(), m.captured(3).toDouble());
    EXPECT_LE(m.captured(3).toDouble(), m.captured(4).toDouble());
    // The output clock runs fast, so the output never has too much, unless
    // the machine stalled the call (a starve, then a burst of catching up),
    // as a loaded sanitizer run can.
    if (m.captured(9).toInt() == 0) {
      EXPECT_EQ(m.captured(7).toInt(), 0) << line.toStdString();
    }
    EXPECT_GT(m.captured(11).toInt(), 0);
  }
  EXPECT_EQ(run.lines[3], QStringLiteral("wrote long-early/long-late next to the input"));

  const std::vector<float> early = NeuralSelfTest::readMono(folder.filePath(QStringLiteral("loop.long-early.wav")), kRate);
  const std::vector<float> late = NeuralSelfTest::readMono(folder.filePath(QStringLiteral("loop.long-late.wav")), kRate);
  EXPECT_EQ(early.size(), size_t(4 * kRate));
  // From 8 s until the capture side stops at 10 s, give or take a few blocks.
  EXPECT_NEAR(double(late.size()), 2 * kRate, 8 * 256.0);
  EXPECT_GT(20 * std::log10(rms(early) + 1e-12), -45.0);
  EXPECT_GT(20 * std::log10(rms(late) + 1e-12), -45.0);
}

}  // namespace
