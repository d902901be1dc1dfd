#include "NaturalModel.h"
#include "PrivateHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// Every folder the store reads lives in a temporary home of the test's own.
class NaturalModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
  }

  QString models() const { return home_.filePath("data/Ombrelin/Models"); }
  QString cache() const { return home_.filePath("cache/Ombrelin"); }

  static void write(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  void writeMarker(const QByteArray& bytes) { write(models() + "/natural.version", bytes); }

  PrivateHome home_;
};

TEST_F(NaturalModelTest, FoldersFollowTheUsersDataAndCacheFolders) {
  EXPECT_EQ(NaturalModel::modelsFolder(), models());
  EXPECT_EQ(NaturalModel::cacheFolder(), cache());
  EXPECT_EQ(NaturalModel::marker(), models() + "/natural.version");
  EXPECT_EQ(NaturalModel::items,
            QStringList({"OmbrelinVC_40ms_fp32.mlpackage", "OmbrelinSpeaker_fp16.mlpackage", "LICENSE-DarkStream.txt",
                         "LICENSE-SpeechBrain-ECAPA.txt"}));
  // Asking creates nothing.
  EXPECT_FALSE(QFileInfo::exists(models()));
  EXPECT_FALSE(QFileInfo::exists(cache()));
}

TEST_F(NaturalModelTest, MarkerReadsAsADecimalInteger) {
  struct Case {
    QByteArray text;
    std::optional<qint64> version;
  };
  const Case cases[] = {
      {"2\n", 2},
      {"2", 2},
      {" 2 \n", 2},
      {"\t\r\n2\r\n", 2},
      {"+2", 2},
      {"-1", -1},
      {"0002", 2},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<qint64>::min()},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
      {"2.0", std::nullopt},
      {"two", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-2", std::nullopt},
      {"--2", std::nullopt},
      {"2 2", std::nullopt},
      {"0x2", std::nullopt},
      {"\xd9\xa2", std::nullopt},  // ARABIC-INDIC DIGIT TWO: digits are 0-9 only
      {"2\xff", std::nullopt},     // not UTF-8
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const Case& c : cases) {
    writeMarker(c.text);
    EXPECT_EQ(NaturalModel::installedVersion(), c.version) << "marker \"" << c.text.toStdString() << '"';
  }
}

TEST_F(NaturalModelTest, InstalledOnlyWhenTheMarkerReadsTheCurrentVersion) {
  // Every item in place but no marker: an install that never finished.
  for (const QString& item : NaturalModel::items) write(models() + '/' + item, "x");
  EXPECT_EQ(NaturalModel::installedVersion(), std::nullopt);
  EXPECT_FALSE(NaturalModel::isInstalled());
  for (const char* other : {"1\n", "3\n", "-1\n", "2.0\n"}) {
    writeMarker(other);
    EXPECT_FALSE(NaturalModel::isInstalled()) << other;
  }
  writeMarker("2\n");
  EXPECT_TRUE(NaturalModel::isInstalled());
  // An unreadable marker (a folder in its place) is no marker.
  ASSERT_TRUE(QFile::remove(NaturalModel::marker()));
  ASSERT_TRUE(QDir().mkpath(NaturalModel::marker()));
  EXPECT_EQ(NaturalModel::installedVersion(), std::nullopt);
}

TEST_F(NaturalModelTest, NoModelsFolderReadsAsNothingInstalled) {
  EXPECT_EQ(NaturalModel::installedVersion(), std::nullopt);
  EXPECT_EQ(NaturalModel::installedSizeText(), "Zero KB");
  ASSERT_TRUE(QDir().mkpath(models()));
  EXPECT_EQ(NaturalModel::installedSizeText(), "Zero KB");
}

TEST_F(NaturalModelTest, SizeCountsAllocatedBytesOfEveryFileBelowTheFolder) {
  // 300,000 + 700,000 bytes in two levels: about 1 MB allocated, in decimal units.
  write(models() + "/OmbrelinVC_40ms_fp32.mlpackage/Data/weights.bin", QByteArray(700'000, 'w'));
  write(models() + "/LICENSE-DarkStream.txt", QByteArray(300'000, 'l'));
  EXPECT_EQ(NaturalModel::installedSizeText(), "1 MB");

  // A sparse file takes almost no disk, however long it claims to be: the
  // text is what removing frees, not the files' apparent lengths.
  QFile sparse(models() + "/sparse.bin");
  ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
  ASSERT_TRUE(sparse.resize(500'000'000));
  sparse.close();
  EXPECT_EQ(NaturalModel::installedSizeText(), "1 MB");
}

TEST_F(NaturalModelTest, RemoveDeletesBothFoldersAndIgnoresMissingOnes) {
  // Nothing there: nothing happens, nothing is reported.
  NaturalModel::remove();
  EXPECT_FALSE(QFileInfo::exists(models()));

  write(models() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt", "m");
  write(models() + "/natural.version", "2\n");
  write(cache() + "/OmbrelinVC_40ms_fp32-1.mlmodelc/model.pt", "c");
  NaturalModel::remove();
  EXPECT_FALSE(QFileInfo::exists(models()));
  EXPECT_FALSE(QFileInfo::exists(cache()));
  EXPECT_FALSE(NaturalModel::isInstalled());
  // The folders that hold them stay: they are the user's.
  EXPECT_TRUE(QFileInfo::exists(home_.filePath("data/Ombrelin")));

  // Only the cache left behind: it still goes.
  write(cache() + "/compiled/model.pt", "c");
  NaturalModel::remove();
  EXPECT_FALSE(QFileInfo::exists(cache()));
}

}  // namespace
