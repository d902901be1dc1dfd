#include "ServiceManagement/SMAppService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "Foundation/Bundle.h"

namespace {

QString autostartFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

}  // namespace

SMAppService SMAppService::mainApp() {
  const Bundle bundle = Bundle::main();
  const QString executable = bundle.executablePath().value_or(QString());
  // Without an identifier the entry is named after the executable.
  QString name = bundle.bundleIdentifier().value_or(QString());
  if (name.isEmpty()) name = QFileInfo(executable).fileName();
  return SMAppService(name, executable);
}

SMAppService::SMAppService(QString name, QString executable)
    : name_(std::move(name)), executable_(std::move(executable)) {}

QString SMAppService::entryPath() const {
  // The name comes from the bundle: never let it leave the autostart folder.
  QString safe = name_;
  safe.replace('/', '_');
  if (safe.isEmpty() || safe.startsWith('.')) safe.prepend(QStringLiteral("app"));
  return autostartFolder() + '/' + safe + QStringLiteral(".desktop");
}

QString SMAppService::execLine(const QString& executable) {
  // Desktop entries: an argument with reserved characters goes in double
  // quotes, where ", `, $ and \ take a backslash; the whole value is then a
  // string value, whose own escapes double every backslash again. A literal
  // % is written %%.
  QString quoted;
  for (const QChar c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted = '"' + quoted + '"';
  QString value;
  for (const QChar c : quoted) {
    if (c == '\\') value += QStringLiteral("\\\\");
    else if (c == '\n') value += QStringLiteral("\\n");
    else if (c == '\t') value += QStringLiteral("\\t");
    else if (c == '\r') value += QStringLiteral("\\r");
    else if (c == '%') value += QStringLiteral("%%");
    else value += c;
  }
  return value;
}

SMAppServiceStatus SMAppService::status() const {
  if (executable_.isEmpty()) return SMAppServiceStatus::notFound;
  return QFileInfo::exists(entryPath()) ? SMAppServiceStatus::enabled : SMAppServiceStatus::notRegistered;
}

bool SMAppService::registerAndReturnError(QString* error) const {
  if (executable_.isEmpty()) {
    if (error) *error = QStringLiteral("The application's executable could not be found.");
    return false;
  }
  if (!QDir().mkpath(autostartFolder())) {
    if (error) *error = QStringLiteral("The autostart folder could not be created.");
    return false;
  }
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  QByteArray entry;
  entry += "[Desktop Entry]\nType=Application\nName=";
  entry += QFileInfo(executable_).fileName().toUtf8().replace('\n', ' ');
  entry += "\nExec=";
  entry += execLine(executable_).toUtf8();
  entry += "\nX-GNOME-Autostart-enabled=true\n";
  file.write(entry);
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

bool SMAppService::unregisterAndReturnError(QString* error) const {
  QFile entry(entryPath());
  if (!entry.exists()) return true;
  // unlink(2) removes it in one step.
  if (!entry.remove()) {
    if (error) *error = entry.errorString();
    return false;
  }
  return true;
}
