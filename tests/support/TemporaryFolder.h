#pragma once
// A folder of its own in the temporary folder ($TMPDIR or /tmp), removed with
// everything in it when the object goes: a QTemporaryDir, the one way the
// tests make one, with its path as std::filesystem takes it for the tests
// that work in paths.
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>

class TemporaryFolder {
 public:
  explicit TemporaryFolder(const char* prefix = "ombrelin-test")
      : dir_(QDir::tempPath() + QLatin1Char('/') + QString::fromUtf8(prefix) + QStringLiteral("-XXXXXX")) {
    if (dir_.isValid()) path_ = dir_.path().toStdString();
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  QTemporaryDir dir_;
  std::filesystem::path path_;
};
