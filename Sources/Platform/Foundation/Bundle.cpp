/*
 * Finds the application bundle around the running executable, or takes a given path as one, and
 * reads strings from its Info.plist. A process-wide override, guarded by a mutex, comes before the
 * executable's own location in main(). The plist is read again for each lookup, so nothing is
 * cached between calls.
 */
#include "Foundation/Bundle.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

#include "CoreFoundation/PropertyList.h"

namespace {

std::mutex overrideMutex;
std::optional<QString> overridePath;

QString runningExecutable() { return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(); }

// <Name>.app when the executable is <Name>.app/Contents/MacOS/<exe>; else the
// executable's folder.
QString bundleOf(const QString& executable) {
  const QDir macOS = QFileInfo(executable).absoluteDir();
  if (macOS.dirName() == QLatin1String("MacOS")) {
    QDir contents = macOS;
    if (contents.cdUp() && contents.dirName() == QLatin1String("Contents")) {
      QDir bundle = contents;
      if (bundle.cdUp()) return bundle.absolutePath();
    }
  }
  return macOS.absolutePath();
}

}  // namespace

Bundle Bundle::main() {
  {
    std::lock_guard lock(overrideMutex);
    if (overridePath) return Bundle(*overridePath);
  }
  const QString executable = runningExecutable();
  Bundle bundle(bundleOf(executable));
  // For /opt/X.app/Contents/MacOS/x the bundle is /opt/X.app, so the two differ. For /build/x both
  // are /build, and executablePath() then answers without a plist.
  bundle.isOwnExecutable_ = bundle.path_ == QFileInfo(executable).absolutePath();
  return bundle;
}

// An empty optional brings back the lookup by executable. Bundles made earlier keep their path.
void Bundle::setMainOverride(const std::optional<QString>& bundlePath) {
  std::lock_guard lock(overrideMutex);
  overridePath = bundlePath;
}

Bundle::Bundle(QString bundlePath) : path_(std::move(bundlePath)) {}

std::optional<QString> Bundle::objectForInfoDictionaryKey(const QString& key) const {
  const auto info = plist::readXmlFile((path_ + QStringLiteral("/Contents/Info.plist")).toStdString());
  if (!info) return std::nullopt;
  const std::string* text = info->findString(key.toStdString());
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

std::optional<QString> Bundle::bundleIdentifier() const {
  return objectForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier"));
}

std::optional<QString> Bundle::executablePath() const {
  if (isOwnExecutable_) return runningExecutable();
  const auto name = objectForInfoDictionaryKey(QStringLiteral("CFBundleExecutable"));
  // A slash could lead out of Contents/MacOS, and an empty name would give the folder itself.
  if (!name || name->isEmpty() || name->contains('/')) return std::nullopt;
  const QString path = path_ + QStringLiteral("/Contents/MacOS/") + *name;
  if (!QFileInfo(path).isExecutable()) return std::nullopt;
  return path;
}
