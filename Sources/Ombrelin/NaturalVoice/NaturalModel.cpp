/*
 * Answers questions about the installed voice from the file system: paths are built afresh from
 * the user's data and cache folders, and the version is parsed strictly from the marker's text.
 * The only state that changes in memory is a removal counter, guarded by a mutex that is shared
 * with compiles. A compile that noted the counter when it began compares it again under the lock
 * and so learns whether remove() ran in between.
 */
#include "NaturalModel.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "Foundation/ByteCountFormatter.h"

namespace NaturalModel {

const QStringList items = {
    QStringLiteral("OmbrelinVC_40ms_fp32.mlpackage"),
    QStringLiteral("OmbrelinSpeaker_fp16.mlpackage"),
    QStringLiteral("LICENSE-DarkStream.txt"),
    QStringLiteral("LICENSE-SpeechBrain-ECAPA.txt"),
};

namespace {

// Read on every call, so a changed XDG variable (as in tests) is followed.
QString userFolder(QStandardPaths::StandardLocation location) {
  return QStandardPaths::writableLocation(location);
}

// As an example, " +2\n" is trimmed to "+2", loses its sign before the conversion and gives 2,
// while "2.0", "1 2" and "-" give nothing.
std::optional<qint64> parseVersion(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString decoded = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  const QString text = decoded.trimmed();
  if (text.isEmpty()) return std::nullopt;
  // Plain ASCII digits only: QString's own conversion would also take
  // locale forms and inner white space.
  const QByteArray ascii = text.toLatin1();
  if (ascii.size() != text.size()) return std::nullopt;
  const char* begin = ascii.constData();
  const char* end = begin + ascii.size();
  const bool signedText = *begin == '+' || *begin == '-';
  if (end - begin == qsizetype(signedText)) return std::nullopt;  // a lone sign
  for (const char* c = begin + signedText; c != end; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  if (*begin == '+') ++begin;  // from_chars takes "-" but not "+"
  qint64 value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, 10);
  // Digits that exceed 64 bits end here as a range error, so 9223372036854775808 gives nothing
  // instead of a wrapped number.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

QString modelsFolder() {
  return userFolder(QStandardPaths::GenericDataLocation) + QStringLiteral("/Ombrelin/Models");
}

QString cacheFolder() {
  return userFolder(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Ombrelin");
}

QString marker() { return modelsFolder() + QStringLiteral("/natural.version"); }

std::optional<qint64> installedVersion() {
  QFile file(marker());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return parseVersion(bytes);
}

// An empty optional never equals a number, so a missing or malformed marker counts as not
// installed, as does an older or newer version.
bool isInstalled() { return installedVersion() == kCurrentVersion; }

QString installedSizeText() {
  namespace fs = std::filesystem;
  // Passing an error code keeps a missing folder from throwing; the total then stays 0.
  std::error_code error;
  qint64 total = 0;
  fs::recursive_directory_iterator it(modelsFolder().toStdString(), fs::directory_options::skip_permission_denied,
                                      error);
  if (!error) {
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      // Allocated blocks, not the apparent length: what removing frees.
      // Folders themselves count nothing.
      struct stat info {};
      // lstat measures a symbolic link itself, not its target, which may lie outside the folder.
      // st_blocks counts units of 512 bytes: 8 blocks add 4096.
      if (lstat(it->path().c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) total += qint64(info.st_blocks) * 512;
    }
  }
  return ByteCountFormatter::string(total);
}

QUrl publishedURL() {
  return QUrl(QStringLiteral(OMBRELIN_MODEL_SERVER "/releases/download/model-%1/OmbrelinNatural-%1.zip")
                  .arg(kCurrentVersion));
}

QUrl url() {
  const QString value = qEnvironmentVariable("OMBRELIN_MODEL_URL");
  const QUrl address(value, QUrl::StrictMode);
  // The scheme test refuses a bare path such as "voice.zip", which parses as a valid relative
  // address.
  if (value.isEmpty() || !address.isValid() || address.scheme().isEmpty()) return publishedURL();
  return address;
}

namespace {

std::mutex& cacheMutex() {
  static std::mutex lock;
  return lock;
}

quint64 removals = 0;  // guarded by cacheMutex

}  // namespace

std::unique_lock<std::mutex> lockCache() { return std::unique_lock(cacheMutex()); }

// Takes no lock itself: the caller already holds lockCache(), and locking this non-recursive mutex
// twice on one thread would deadlock.
quint64 removalCount() { return removals; }

void remove() {
  std::error_code ignored;
  std::filesystem::remove_all(modelsFolder().toStdString(), ignored);
  const std::unique_lock guard = lockCache();
  // Counting and deleting share one hold of the lock, so a compile either stored its result before
  // and loses it here, or comes later and sees the changed count.
  ++removals;
  std::filesystem::remove_all(cacheFolder().toStdString(), ignored);
}

}  // namespace NaturalModel
