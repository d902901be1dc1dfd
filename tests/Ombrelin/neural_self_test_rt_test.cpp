// The neural self-test as a process of its own: its report lines in order,
// the converted file beside the input at the output rate, the rate setting
// and its fallback, the processor choice, and a failure that still exits 0.
#include "DiagnosticModeRun.h"

#include <gmock/gmock.h>

#include <QRegularExpression>

#include <sndfile.h>

#include <cmath>

using namespace diagnostic_test;
using ::testing::HasSubstr;

namespace {

// Runs the neural self-test through environment variables and checks its printed lines, its exit
// code and the file it writes. For each RatesCase, runMode gives back the output of one run,
// inspect reads the written file's header, and readMono loads its samples to show that there is
// sound in them. Two further runs cover a missing input and a start without the variable. The last
// two tests call pct and replacingExtension directly, with no run of their own.
struct FileInfo {
  int rate = 0;
  int channels = 0;
  long frames = 0;
};

FileInfo inspect(const QString& path) {
  // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
  // A file that cannot be opened gives all zeros, so the rate and channel checks fail with a
  // message instead of crashing.
  if (!file) return {};
  sf_close(file);
  return {info.samplerate, info.channels, long(info.frames)};
}

struct RatesCase {
  const char* name;
  std::map<QString, QString> environment;
  const char* processor;  // as the load line names it
  double inputRate;
  double outputRate;
  // googletest finds this by argument lookup and prints the case's name in failures, not the raw
  // bytes of the struct.
  friend void PrintTo(const RatesCase& c, std::ostream* os) { *os << c.name; }
};

class NeuralSelfTestRun : public ::testing::TestWithParam<RatesCase> {};

TEST_P(NeuralSelfTestRun, ReportsConvertsAndWritesBesideTheInput) {
  const RatesCase& c = GetParam();
  // The summary pattern below spells this length out as "3\.0 s" and the first-output limit is
  // 3000 ms, so a change here has to be made there too.
  constexpr double kSeconds = 3;
  QTemporaryDir folder;
  const QString input = writeSpeech(folder, QStringLiteral("call.wav"), kSeconds);
  std::map<QString, QString> environment = c.environment;
  environment[QStringLiteral("OMBRELIN_NEURALTEST")] = input;

  const ModeRun run = runMode(environment);
  ASSERT_TRUE(run.finished) << run.errors.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
  // Has to stop the test on failure, since the lines are indexed up to 3 below.
  ASSERT_EQ(run.lines.size(), 4) << run.lines.join('\n').toStdString() << run.errors.toStdString();

  EXPECT_TRUE(QRegularExpression(QStringLiteral("^loaded %1 model in \\d+\\.\\d s$").arg(c.processor))
                  .match(run.lines[0]).hasMatch()) << run.lines[0].toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^levels: input speech -?\\d+\\.\\d dBFS, input gain [+-]\\d+\\.\\d dB "
                                                "\\| voice output speech -?\\d+\\.\\d dBFS \\(before gain\\), "
                                                "output gain [+-]\\d+\\.\\d dB$"))
                  .match(run.lines[1]).hasMatch()) << run.lines[1].toStdString();
  // Captures 1 to 3 are p50, p99 and max, and 6 is the first audible output. Late chunks and
  // dropouts, 4 and 5, depend on the machine's load and are matched for their form only.
  const QRegularExpressionMatch summary =
      QRegularExpression(QStringLiteral("^3\\.0 s at real-time pace: inference p50 (\\d+\\.\\d) ms, p99 (\\d+\\.\\d) ms, "
                                        "max (\\d+\\.\\d) ms; (\\d+) late chunks; dropouts (\\d+) ms; "
                                        "first audible output at (\\d+) ms$"))
          .match(run.lines[2]);
  ASSERT_TRUE(summary.hasMatch()) << run.lines[2].toStdString();
  EXPECT_GT(summary.captured(1).toDouble(), 0);
  // Less or equal, because the values are printed with one decimal and may round to the same
  // number.
  EXPECT_LE(summary.captured(1).toDouble(), summary.captured(2).toDouble());
  EXPECT_LE(summary.captured(2).toDouble(), summary.captured(3).toDouble());
  // The voice is first heard after the pre-roll of 100 ms, and within the
  // run (on an idle machine within its first second; a busy one runs the
  // worker's first chunks late).
  EXPECT_GE(summary.captured(6).toInt(), 100);
  EXPECT_LT(summary.captured(6).toInt(), 3000);

  const QString output = folder.filePath(QStringLiteral("call.neuralout.wav"));
  EXPECT_EQ(run.lines[3], QStringLiteral("wrote ") + output);
  const FileInfo written = inspect(output);
  EXPECT_EQ(written.rate, int(c.outputRate));
  EXPECT_EQ(written.channels, 1);
  // The whole input at the output rate, less at most the last period's rounding.
  EXPECT_NEAR(double(written.frames), kSeconds * c.outputRate, 2.0);
  // Speech in the converted voice, not silence.
  const std::vector<float> converted = NeuralSelfTest::readMono(output, c.outputRate);
  // Leaves out the first half second, 24000 samples at 48000 Hz, as the output starts with the
  // silent pre-roll and would pull the level down.
  const std::vector<float> speech(converted.begin() + long(c.outputRate / 2), converted.end());
  // The small addend keeps the logarithm finite: pure silence gives -240 dB and fails clearly. The
  // limit of -45 dB is an RMS of about 0.0056.
  EXPECT_GT(20 * std::log10(rms(speech) + 1e-12), -45.0);
}

// The rates are written as input:output. Text that does not parse gives 48000 for both, as without
// the setting, and "metal" loads the GPU model just as the default does. The names become part of
// the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rates, NeuralSelfTestRun,
    ::testing::Values(RatesCase{"Default", {}, "GPU", 48000, 48000},
                      RatesCase{"Cpu44100To48000",
                                {{"OMBRELIN_NEURALTEST_RATES", "44100:48000"}, {"OMBRELIN_NEURALTEST_PROCESSOR", "cpu"}},
                                "CPU", 44100, 48000},
                      RatesCase{"UnparsableFallsBack",
                                {{"OMBRELIN_NEURALTEST_RATES", "x:y"}, {"OMBRELIN_NEURALTEST_PROCESSOR", "metal"}},
                                "GPU", 48000, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

// The model is loaded before the input is opened, so the load line still comes first and the
// failure takes the place of the other three. It must name the path, and no output file may be
// left behind.
TEST(NeuralSelfTest, MissingInputPrintsTheFailureAndExitsZero) {
  QTemporaryDir folder;
  const QString input = folder.filePath(QStringLiteral("absent.wav"));
  const ModeRun run = runMode({{QStringLiteral("OMBRELIN_NEURALTEST"), input}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.lines.size(), 2) << run.lines.join('\n').toStdString();
  EXPECT_TRUE(run.lines[0].startsWith(QStringLiteral("loaded GPU model in ")));
  EXPECT_THAT(run.lines[1].toStdString(), HasSubstr("neural self-test failed: "));
  EXPECT_THAT(run.lines[1].toStdString(), HasSubstr(input.toStdString()));
  EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("absent.neuralout.wav"))));
}

TEST(NeuralSelfTest, WithoutItsVariableNothingStarts) {
  const ModeRun run = runMode({}, {}, {QStringLiteral("OMBRELIN_NEURALTEST"), QStringLiteral("OMBRELIN_LONGTEST")});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.lines, QStringList{QStringLiteral("started nothing")});
}

// The result is always one of the given values. The expected ones fit the index p * (n - 1)
// rounded down: for 0.99 and ten values, 8.91 becomes 8, which holds 9. The input has to be sorted
// already, and an empty one gives NaN.
TEST(NeuralSelfTest, PercentilesPickWithoutInterpolating) {
  const std::vector<double> sorted{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    double p;
    double expected;
  };
  for (const Case c : {Case{0, 1}, Case{0.5, 5}, Case{0.99, 9}, Case{1, 10}}) {
    EXPECT_EQ(NeuralSelfTest::pct(sorted, c.p), c.expected) << c.p;
  }
  EXPECT_TRUE(std::isnan(NeuralSelfTest::pct({}, 0.5)));
}

// Only the part after the last dot of the file name is replaced, so "take.2.aiff" keeps its ".2".
// The dot in the folder "v1.0" does not count, and "clip", without an extension, just gets the new
// one added.
TEST(NeuralSelfTest, OutputNameReplacesTheLastExtension) {
  struct Case {
    const char* input;
    const char* output;
  };
  for (const Case c : {Case{"/tmp/a.wav", "/tmp/a.neuralout.wav"}, Case{"/tmp/take.2.aiff", "/tmp/take.2.neuralout.wav"},
                       Case{"/tmp/v1.0/clip", "/tmp/v1.0/clip.neuralout.wav"}, Case{"rel.wav", "rel.neuralout.wav"}}) {
    EXPECT_EQ(NeuralSelfTest::replacingExtension(QString::fromUtf8(c.input), QStringLiteral("neuralout.wav")),
              QString::fromUtf8(c.output));
  }
}

}  // namespace
