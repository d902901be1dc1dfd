#pragma once
// The running program's bundle, as the platform's bundle object describes it.
// An application bundle is a folder "<Name>.app" holding Contents/Info.plist,
// the executable under Contents/MacOS and Contents/Resources; a program run
// outside one has its executable's folder as its bundle path and no
// information dictionary. Every answer is read from disk when asked.
//
// Thread-safe.
#include <QString>

#include <optional>

class Bundle {
 public:
  // The bundle of the running executable (/proc/self/exe), or the override.
  static Bundle main();
  // Replaces the main bundle's path until reset with nothing. For tests.
  static void setMainOverride(const std::optional<QString>& bundlePath);

  explicit Bundle(QString bundlePath);

  const QString& bundlePath() const { return path_; }
  // The executable named by CFBundleExecutable under Contents/MacOS, when it
  // exists; for a program outside a bundle, the running executable.
  std::optional<QString> executablePath() const;
  // CFBundleIdentifier, when the information dictionary holds it as text.
  std::optional<QString> bundleIdentifier() const;
  // A text value of the information dictionary; nothing when the dictionary,
  // the key or a text value is missing.
  std::optional<QString> objectForInfoDictionaryKey(const QString& key) const;

 private:
  QString path_;
  bool isOwnExecutable_ = false;
};
