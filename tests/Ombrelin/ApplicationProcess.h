#pragma once
// The environment for the application's own executable started by a test:
// the test's own, plus leak-check suppressions for what fontconfig and libdbus
// keep until exit on purpose (a sanitizer build checks the child's leaks too).
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace application_process {

inline QProcessEnvironment environment() {
  static const QString suppressions = [] {
    static QTemporaryDir folder;  // removed with the test process
    const QString path = folder.filePath(QStringLiteral("lsan.supp"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write("leak:libfontconfig.so\nleak:libdbus-1.so\n");
    return path;
  }();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
  env.insert(QStringLiteral("LSAN_OPTIONS"),
             (lsan.isEmpty() ? QString() : lsan + QLatin1Char(':')) + QStringLiteral("suppressions=") + suppressions);
  return env;
}

}  // namespace application_process
