/*
 * Finds the folder that resources are loaded from, trying a settable override, then the enclosing
 * bundle, then the path compiled in. The bundle lookup runs once and its result is kept, while the
 * override is read under a lock on each call and so can change at any time.
 */
#include "AppResources.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

#ifndef OMBRELIN_SOURCE_RESOURCES
#error "OMBRELIN_SOURCE_RESOURCES must name the source tree's resources folder"
#endif

namespace AppResources {

namespace {

std::mutex overrideMutex;
std::optional<QString> overrideFolder;

// Contents/Resources when this executable runs as Contents/MacOS/<name> of a
// bundle; empty otherwise.
QString bundleResources() {
  // The link names the running executable itself, so the result depends on neither the working
  // directory nor the launch command.
  const QFileInfo executable(QStringLiteral("/proc/self/exe"));
  const QDir macOS = QFileInfo(executable.symLinkTarget()).absoluteDir();
  if (macOS.dirName() != QLatin1String("MacOS")) return {};
  const QString resources = QDir::cleanPath(macOS.absoluteFilePath(QStringLiteral("../Resources")));
  return QFileInfo(resources).isDir() ? resources : QString();
}

}  // namespace

QString folder() {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideFolder) return *overrideFolder;
  }
  // The executable does not move while running.
  static const QString bundle = bundleResources();
  if (!bundle.isEmpty()) return bundle;
  return QStringLiteral(OMBRELIN_SOURCE_RESOURCES);
}

std::optional<QString> url(const QString& name) {
  const QString path = folder() + '/' + name;
  if (!QFileInfo::exists(path)) return std::nullopt;
  return path;
}

void setFolderOverride(const std::optional<QString>& folder) {
  std::lock_guard lock(overrideMutex);
  overrideFolder = folder;
}

}  // namespace AppResources
