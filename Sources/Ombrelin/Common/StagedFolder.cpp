#include "StagedFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace {

// Staged and kept-aside folders that a StagedFolder of this process owns.
std::mutex& liveLock() {
  static std::mutex lock;
  return lock;
}
std::set<QString>& live() {
  static std::set<QString>* const paths = new std::set<QString>;
  return *paths;
}

void setLive(const QString& path, bool on) {
  std::lock_guard guard(liveLock());
  if (on)
    live().insert(path);
  else
    live().erase(path);
}

QString beside(const QString& target, const char* what) {
  const QFileInfo info(target);
  return info.path() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.') + QLatin1String(what) +
         QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The hidden form, and the plain "<name>.new-*" one earlier versions left.
QStringList patterns(const QString& name, const char* what) {
  const QString tail = QLatin1Char('.') + QLatin1String(what) + QStringLiteral("-*");
  return {QLatin1Char('.') + name + tail, name + tail};
}

void removeAll(const QString& path) {
  std::error_code ignored;
  fs::remove_all(path.toStdString(), ignored);
}

}  // namespace

void StagedFolder::sweep(const QString& target) {
  const QFileInfo info(target);
  const QDir folder = info.dir();
  const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
  std::lock_guard guard(liveLock());
  const auto unused = [](const QFileInfoList& entries) {
    QFileInfoList left;
    for (const QFileInfo& entry : entries)
      if (!live().count(entry.absoluteFilePath())) left.push_back(entry);
    return left;
  };
  QFileInfoList asides = unused(folder.entryInfoList(patterns(info.fileName(), "old"), all, QDir::Time));
  std::error_code error;
  if (!asides.isEmpty() && !fs::exists(fs::symlink_status(target.toStdString(), error))) {
    // A swap stopped between its renames: the newest folder set aside was the target.
    fs::rename(asides.front().absoluteFilePath().toStdString(), target.toStdString(), error);
    if (!error) asides.removeFirst();
  }
  for (const QFileInfo& entry : asides) removeAll(entry.absoluteFilePath());
  for (const QFileInfo& entry : unused(folder.entryInfoList(patterns(info.fileName(), "new"), all)))
    removeAll(entry.absoluteFilePath());
}

StagedFolder::StagedFolder(const QString& target) : target_(target) {
  std::error_code error;
  fs::create_directories(QFileInfo(target_).path().toStdString(), error);
  if (error) throw Error(Error::Step::create, error);
  sweep(target_);
  staging_ = beside(target_, "new");
  setLive(staging_, true);
  if (!fs::create_directory(staging_.toStdString(), error)) {
    setLive(staging_, false);
    throw Error(Error::Step::create, error ? error : std::make_error_code(std::errc::file_exists));
  }
}

StagedFolder::~StagedFolder() {
  if (swapped_) {
    // Swapped but not committed: the target goes back to what it was.
    removeAll(target_);
    restoreAside();
  }
  if (!placed_) removeAll(staging_);
  setLive(staging_, false);
}

void StagedFolder::swap() {
  std::error_code error;
  if (fs::exists(fs::symlink_status(target_.toStdString(), error))) {
    const QString aside = beside(target_, "old");
    setLive(aside, true);
    fs::rename(target_.toStdString(), aside.toStdString(), error);
    if (error) {
      setLive(aside, false);
      throw Error(Error::Step::setAside, error);
    }
    aside_ = aside;
  }
  fs::rename(staging_.toStdString(), target_.toStdString(), error);
  if (error) {
    restoreAside();
    throw Error(Error::Step::putInPlace, error);
  }
  placed_ = true;
  swapped_ = true;
}

void StagedFolder::restoreAside() {
  if (aside_.isEmpty()) return;
  std::error_code ignored;
  fs::rename(aside_.toStdString(), target_.toStdString(), ignored);
  setLive(aside_, false);
  aside_.clear();
}

void StagedFolder::commit() {
  swapped_ = false;
  if (aside_.isEmpty()) return;
  removeAll(aside_);
  setLive(aside_, false);
  aside_.clear();
}

bool StagedFolder::placeIfAbsent() {
  // A rename replaces an empty folder only: one with content stays.
  std::error_code error;
  fs::rename(staging_.toStdString(), target_.toStdString(), error);
  if (!error) {
    placed_ = true;
    return true;
  }
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(target_.toStdString(), ignored))) return false;
  throw Error(Error::Step::putInPlace, error);
}
