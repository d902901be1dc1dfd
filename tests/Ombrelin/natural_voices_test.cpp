#include "NaturalVoices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include "AppResources.h"

namespace {

class VectorsURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    setenv("XDG_DATA_HOME", qPrintable(home_.filePath("data")), 1);
    AppResources::setFolderOverride(home_.filePath("resources"));
  }
  void TearDown() override { AppResources::setFolderOverride(std::nullopt); }

  static void touch(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  QString resourceVectors() const { return home_.filePath("resources/Voices/voices.f32"); }
  QString installedVectors() const { return home_.filePath("data/Ombrelin/Models/voices.f32"); }

  QTemporaryDir home_;
};

TEST_F(VectorsURLTest, ResourcesFirstThenTheModelsFolderThenNothing) {
  EXPECT_EQ(NaturalVoices::vectorsURL(), std::nullopt);
  // A Voices folder without the file does not count.
  ASSERT_TRUE(QDir().mkpath(home_.filePath("resources/Voices")));
  EXPECT_EQ(NaturalVoices::vectorsURL(), std::nullopt);

  touch(installedVectors());
  EXPECT_EQ(NaturalVoices::vectorsURL(), installedVectors());
  touch(resourceVectors());
  EXPECT_EQ(NaturalVoices::vectorsURL(), resourceVectors());
  // Looked up on every call: removing the file is seen at once.
  ASSERT_TRUE(QFile::remove(resourceVectors()));
  EXPECT_EQ(NaturalVoices::vectorsURL(), installedVectors());
}

TEST(AppResources, TheSourceTreesFolderServesUntilOverridden) {
  // Built and tested from the source tree: no bundle around the executable.
  EXPECT_EQ(AppResources::folder(), QStringLiteral(OMBRELIN_SOURCE_DIR "/resources"));
  EXPECT_TRUE(AppResources::url("fonts").has_value());
  EXPECT_EQ(AppResources::url("no-such-resource"), std::nullopt);

  QTemporaryDir other;
  AppResources::setFolderOverride(other.path());
  EXPECT_EQ(AppResources::folder(), other.path());
  EXPECT_EQ(AppResources::url("fonts"), std::nullopt);
  AppResources::setFolderOverride(std::nullopt);
  EXPECT_EQ(AppResources::folder(), QStringLiteral(OMBRELIN_SOURCE_DIR "/resources"));
}

}  // namespace
