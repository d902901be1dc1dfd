// The screening self-test end to end on WAV files: its lines, the previews it
// writes next to the recording, its analysis-only mode, its failure status,
// and the environment that selects it.
// Test needs: models
#include "ScreeningSelfTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "SetupTestSupport.h"
#include "SpeakerModel.h"
#include "PrivateHome.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own home folder, where the models, the recording and the previews go. No
// models are there until installModels() is called.
class ScreeningSelfTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
  }
  // Copies both packages to the models folder inside the private home. They are folders, hence the
  // recursive copy. Without an overwrite option fs::copy throws on files that already exist, so
  // call this once per test.
  void installModels() {
    const fs::path models = home_.filePath("data/Ombrelin/Models").toStdString();
    fs::create_directories(models);
    for (const char* package : {"OmbrelinVC_40ms_fp32.mlpackage", SpeakerModel::kPackage})
      fs::copy(fs::path(OMBRELIN_MODELS_DIR) / package, models / package, fs::copy_options::recursive);
  }
  // The file name is fixed: a second call in the same test writes over the first, and both
  // returned paths name one file.
  QString recording(const std::vector<float>& samples) {
    const QString path = home_.filePath("reading.wav");
    ScreeningSelfTest::writeMono16k(samples, path);
    return path;
  }
  // Empty parts are dropped, so the newline after the last line adds no entry and back() is the
  // last line printed.
  static QStringList lines(const std::ostringstream& out) {
    return QString::fromStdString(out.str()).split('\n', Qt::SkipEmptyParts);
  }

  PrivateHome home_;
};

// Reads the printed lines by position: 0 is the loading time, 1 to 3 the progress, 4 the screening
// time, and from 5 on there is one line for each voice kept.
TEST_F(ScreeningSelfTestRun, ScreensARecordingAndWritesThePreviewsBesideIt) {
  installModels();
  const std::vector<float>& reading = setup_test::reading("slt");
  ASSERT_FALSE(reading.empty()) << "flite missing";
  const QString path = recording(reading);
  std::ostringstream out;
  ASSERT_EQ(ScreeningSelfTest::run(path, false, out), 0) << out.str();
  const QStringList printed = lines(out);
  ASSERT_GE(printed.size(), 4);
  // The length comes from the sample count at 16000 samples a second, with one decimal: 160000
  // samples print as 10.0 s.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^models loaded in \\d+\\.\\d s; recording %1 s$")
                                     .arg(double(reading.size()) / 16000, 0, 'f', 1))
                  .match(printed[0])
                  .hasMatch())
      << printed[0].toStdString();
  // 24 candidates: progress lines at 0, 10 and 20 of 24.
  EXPECT_EQ(printed.mid(1, 3), (QStringList{"screening 0/24", "screening 10/24", "screening 20/24"}));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^screened in \\d+\\.\\d s$")).match(printed[4]).hasMatch());
  // The first group captures the voice's id, for example x3, from which the loop builds the name
  // of the preview file.
  const QRegularExpression voiceLine(QStringLiteral(
      "^  (x\\d+) +(\\w+) +hide -?\\d\\.\\d\\d  f0 +\\d+  clarity \\d\\.\\d\\d  drops \\d\\.\\d{3}  \\S.*$"));
  ASSERT_GT(printed.size(), 5);
  for (const QString& line : printed.mid(5)) {
    const auto match = voiceLine.match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    const QString preview = home_.filePath("reading.preview-" + match.captured(1) + ".wav");
    // The five-second clip as the voice converted it (whole model chunks).
    const size_t samples = ScreeningSelfTest::readMono16k(preview).size();
    // Five seconds are 80000 samples. Whole chunks can fall short of that but never pass it, so
    // the length must lie above 64000 and at most at 80000.
    EXPECT_GT(samples, size_t(4 * 16000));
    EXPECT_LE(samples, size_t(5 * 16000))
        << preview.toStdString();
  }
}

// The analysis runs before any model is installed, which shows that it needs none. The failure
// cases then check the status and how the last line begins.
TEST_F(ScreeningSelfTestRun, AnalysisOnlyNeedsNoModelsAndFailuresEndWithStatusOne) {
  const std::vector<float>& reading = setup_test::reading("rms");
  ASSERT_FALSE(reading.empty()) << "flite missing";
  std::ostringstream analysis;
  EXPECT_EQ(ScreeningSelfTest::run(recording(reading), true, analysis), 0);
  EXPECT_THAT(analysis.str(), ::testing::MatchesRegex("analysis f0 [0-9]+\\.[0-9] drops [0-9]\\.[0-9]{4} jumps "
                                                      "[0-9]\\.[0-9]{4} clarity [0-9]\\.[0-9]{4} movement "
                                                      "[0-9]+\\.[0-9]{3} brightness [0-9]+\n"));

  struct Case {
    const char* name;
    QString path;
    bool install;
    const char* starts;
  };
  // The order matters: the first row needs a home without models, and those the second row
  // installs stay there for the third. The short recording has 100000 samples, which is 6.25
  // seconds.
  const Case cases[] = {
      {"no models installed", recording(reading), false, "screening self-test failed: "},
      {"too short", recording(std::vector<float>(reading.begin(), reading.begin() + 100000)), true,
       "screening self-test failed: The recording is too short."},
      {"no such file", home_.filePath("missing.wav"), false, "screening self-test failed: Cannot read audio file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install) installModels();
    std::ostringstream out;
    EXPECT_EQ(ScreeningSelfTest::run(c.path, false, out), 1);
    // The failure is the last line, after the models' line when they loaded.
    const QStringList printed = lines(out);
    // Stops here when nothing was printed, because back() on an empty list is not allowed.
    ASSERT_FALSE(printed.isEmpty());
    EXPECT_TRUE(printed.back().startsWith(QString::fromUtf8(c.starts))) << out.str();
  }
}

TEST(ScreeningSelfTestSelection, ActsOnlyWhenItsVariableIsSet) {
  // The variable could be inherited from the shell that runs the tests.
  unsetenv("OMBRELIN_SCREENTEST");
  EXPECT_FALSE(ScreeningSelfTest::runIfRequested());
  // The preview's ending takes the place of .wav, and is simply added when the path has no
  // extension.
  EXPECT_EQ(ScreeningSelfTest::previewPath("/a/b/reading.wav", "x3"), "/a/b/reading.preview-x3.wav");
  EXPECT_EQ(ScreeningSelfTest::previewPath("/a/b/reading", "x3"), "/a/b/reading.preview-x3.wav");
}

}  // namespace
