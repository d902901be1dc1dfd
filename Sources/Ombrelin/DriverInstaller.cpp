#include "DriverInstaller.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QMetaObject>
#include <QStringDecoder>
#include <QThreadPool>

#include <charconv>

#include "AppResources.h"
#include "CoreAudio/AudioServer.h"
#include "CoreFoundation/PropertyList.h"
#include "Security/AdministratorShell.h"

namespace DriverInstaller {

namespace {

const char* const kLegacyBundleName = "LumbrovaskelinMic.driver";
// Not a ".driver" name, so the audio server never loads a half-made copy.
const char* const kStagingName = ".OmbrelinMic.driver.staging";

// A file, folder or link at the path (a dangling link counts).
bool existsAt(const QString& path) { return QFileInfo(path).isSymLink() || QFileInfo::exists(path); }

// The bundle is a real folder tree: no symbolic link at its top or inside.
bool holdsNoLinks(const QString& bundle) {
  if (QFileInfo(bundle).isSymLink()) return false;
  QDirIterator it(bundle, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    if (it.fileInfo().isSymLink()) return false;
  }
  return true;
}

QString joinedQuoted(const QStringList& paths) {
  QStringList quoted;
  for (const QString& path : paths) quoted << shellQuoted(path);
  return quoted.join(' ');
}

// Runs the script behind the administrator prompt on a worker thread; the
// audio server restarts when it succeeds; the result reaches the main thread.
void runPrivileged(const QString& script, Completion completion) {
  QThreadPool::globalInstance()->start([script, completion = std::move(completion)] {
    const AdministratorShell::Result run = AdministratorShell::run(script);
    std::optional<InstallError> failure;
    switch (run.outcome) {
      case AdministratorShell::Outcome::succeeded:
        // Plug-ins are read only when the server starts.
        hal::AudioServer::shared().restart();
        break;
      case AdministratorShell::Outcome::dismissed:
        failure = InstallError{QStringLiteral("Installation was cancelled."), true};
        break;
      case AdministratorShell::Outcome::notStarted:
        failure = InstallError{run.launchError, false};
        break;
      case AdministratorShell::Outcome::failed: {
        QStringDecoder decode(QStringDecoder::Utf8);
        QString text = decode(run.standardError);
        if (decode.hasError()) text.clear();
        failure = InstallError{QStringLiteral("Installation failed: ") + text.trimmed(), false};
        break;
      }
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [completion, failure] { if (completion) completion(failure); },
        Qt::QueuedConnection);
  });
}

}  // namespace

QString halDir() { return QString::fromStdString(hal::AudioServer::plugInFolder()); }

QString installURL() { return halDir() + '/' + QLatin1String(kBundleName); }

QStringList legacyURLs() { return {halDir() + '/' + QLatin1String(kLegacyBundleName)}; }

QString stagingURL() { return halDir() + '/' + QLatin1String(kStagingName); }

std::optional<QString> bundledURL() {
  const auto copy = AppResources::url(QLatin1String(kBundleName));
  if (!copy) return std::nullopt;
  // A link could be pointed elsewhere between the check and the copy.
  if (!holdsNoLinks(*copy)) return std::nullopt;
  return QFileInfo(*copy).absoluteFilePath();
}

std::optional<qint64> version(const QString& bundle) {
  const auto info = plist::readXmlFile((bundle + QStringLiteral("/Contents/Info.plist")).toStdString());
  if (!info || info->kind != plist::Value::Kind::Dictionary) return std::nullopt;
  const std::string* text = info->findString("CFBundleVersion");
  if (!text || text->empty()) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  // One optional sign, then digits only (from_chars itself takes no "+").
  const bool plus = *first == '+';
  if (plus) ++first;
  const char* digits = !plus && first != last && *first == '-' ? first + 1 : first;
  if (digits == last || *digits < '0' || *digits > '9') return std::nullopt;
  qint64 value = 0;
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

bool legacyInstalled() {
  const QStringList legacy = legacyURLs();
  return std::any_of(legacy.begin(), legacy.end(), existsAt);
}

State state() {
  const std::optional<qint64> installed = version(installURL());
  const std::optional<QString> copy = bundledURL();
  const std::optional<qint64> bundled = copy ? version(*copy) : std::nullopt;
  if (!bundled) return installed ? State::installed : State::unavailable;
  if (installed) return *installed < *bundled ? State::outdated : State::installed;
  return legacyInstalled() ? State::outdated : State::notInstalled;
}

QString shellQuoted(const QString& path) {
  QString inner = path;
  inner.replace('\'', QStringLiteral("'\\''"));
  return '\'' + inner + '\'';
}

QString installScript(const QString& copy) {
  const QString installed = shellQuoted(installURL());
  const QString staging = shellQuoted(stagingURL());
  const QStringList lines{
      QStringLiteral("set -e"),
      QStringLiteral("mkdir -p ") + shellQuoted(QFileInfo(installURL()).path()),
      QStringLiteral("rm -rf ") + installed + ' ' + joinedQuoted(legacyURLs()) + ' ' + staging,
      // Copied first under a name only root can change, checked there, then
      // moved into place: the user's copy may change under us, this one not.
      QStringLiteral("cp -R ") + shellQuoted(copy) + ' ' + staging,
      QStringLiteral("if [ -n \"$(find ") + staging +
          QStringLiteral(" -type l)\" ]; then echo 'The microphone driver contains a symbolic link.' >&2; exit 1; fi"),
      QStringLiteral("mv -T ") + staging + ' ' + installed,
      QStringLiteral("chown -R 0:0 ") + installed,
      QStringLiteral("chmod -R go-w ") + installed,
  };
  return lines.join('\n');
}

QString uninstallScript() {
  return QStringLiteral("rm -rf ") + shellQuoted(installURL()) + ' ' + joinedQuoted(legacyURLs());
}

void install(Completion completion) {
  const std::optional<QString> copy = bundledURL();
  if (!copy) {
    if (completion)
      completion(InstallError{QStringLiteral("This copy of the app doesn't include the microphone driver."), false});
    return;
  }
  runPrivileged(installScript(*copy), std::move(completion));
}

void uninstall(Completion completion) { runPrivileged(uninstallScript(), std::move(completion)); }

}  // namespace DriverInstaller
