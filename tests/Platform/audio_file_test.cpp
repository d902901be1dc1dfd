// Audio files: CAF previews written and read back, conversion to the rate and
// channels asked for, and a sentence for every file that cannot be used.
#include "AVFoundation/AVAudioFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The phase moves 0.05 radians a sample, so one cycle takes about 126 samples and a 16000-sample
// tone passes its 0.5 peak many times.
std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

TEST(AudioFile, CafPreviewsReadBackExactlyAndConverted) {
  QTemporaryDir folder;
  const fs::path caf = folder.filePath("x1.caf").toStdString();
  const auto samples = tone(16000);
  AVAudioFile::writeFloatCAF(caf, samples, 16000);
  // The raw bytes are checked without the reader, so a writer and reader that merely agree with
  // each other cannot pass.
  std::ifstream file(caf, std::ios::binary);
  char magic[4] = {};
  file.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "caff");

  // Equality is exact because neither rate nor channel count changes here.
  EXPECT_EQ(AVAudioFile::readFloat(caf, 16000, 1), samples);
  // Three times the rate, spread to two channels.
  const auto converted = AVAudioFile::readFloat(caf, 48000, 2);
  // The size counts values, not frames: 16000 frames become 48000, or 96000 values over two
  // channels, give or take 64 frames.
  EXPECT_NEAR(static_cast<double>(converted.size()), 2.0 * 48000, 2.0 * 64);
  for (size_t f = 0; f + 1 < converted.size() / 2; f += 101) EXPECT_EQ(converted[2 * f], converted[2 * f + 1]);
  float peak = 0;
  for (float v : converted) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST(AudioFile, FilesThatCannotBeUsedFailWithASentence) {
  QTemporaryDir folder;
  const fs::path text = folder.filePath("notes.m4a").toStdString();
  std::ofstream(text) << "not audio at all";
  struct Case {
    fs::path file;
    const char* message;
  };
  // The missing file must name its reason; for the text file only its quoted name is required.
  for (const Case& c : {Case{folder.filePath("missing.caf").toStdString(), "\"missing.caf\" could not be opened"},
                        Case{text, "\"notes.m4a\""}}) {
    SCOPED_TRACE(c.file.string());
    try {
      AVAudioFile::readFloat(c.file, 16000, 1);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const AVAudioFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  EXPECT_THROW(AVAudioFile::writeFloatCAF(folder.filePath("no/such/folder/x.caf").toStdString(), tone(10), 16000),
               AVAudioFileError);
}

}  // namespace
