// Test needs: source-tree

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

#include "NeuralSelfTest.h"

namespace {

// The long-call test's default input, read relative to the repository root.
const QString kClip = QStringLiteral(OMBRELIN_SOURCE_DIR "/tests/audio/arctic-20s.wav");

// A file that cannot be opened gives an empty array, which can never equal the 64 hex digits a
// SHA-256 of real content has.
QByteArray digest(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

TEST(LongCallInput, IsTwentySecondsOfSpeechWithoutLongPauses) {
  const std::vector<float> clip = ScreeningSelfTest::readMono16k(kClip);
  // 20 s at 16,000 samples a second is 320,000. The check is fatal because the loop below indexes
  // up to sample 319,999.
  ASSERT_EQ(clip.size(), 320'000u);
  // A loop of speech: every second carries voice, none is a pause.
  for (size_t second = 0; second < 20; ++second) {
    double energy = 0;
    for (size_t i = second * 16000; i < (second + 1) * 16000; ++i) energy += double(clip[i]) * clip[i];
    // Mean square in decibels: an RMS of 0.1 gives 0.01, so -20 dBFS. The 1e-20 keeps the
    // logarithm finite for a second of zeros, which reads as -200 and fails the lower bound.
    const double dBFS = 10 * std::log10(energy / 16000 + 1e-20);
    EXPECT_GT(dBFS, -40) << "second " << second;
    EXPECT_LT(dBFS, -6) << "second " << second;
  }
}

TEST(LongCallInput, RegeneratesIdenticallyFromItsScript) {
  QTemporaryDir folder;
  const QString out = folder.filePath("clip.wav");
  QProcess script;
  script.start(QStringLiteral(OMBRELIN_SOURCE_DIR "/scripts/make-test-speech"), {out});
  ASSERT_TRUE(script.waitForFinished(60'000));
  ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
  EXPECT_EQ(digest(out), digest(kClip)) << "tests/audio/arctic-20s.wav no longer matches scripts/make-test-speech";
}

}  // namespace
