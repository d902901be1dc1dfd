#include "DriverInstaller.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringDecoder>
#include <QPointer>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "AppResources.h"
#include "WorkQueue.h"
#include "CoreAudio/AudioServer.h"
#include "CoreFoundation/PropertyList.h"
#include "Security/AdministratorShell.h"

namespace DriverInstaller {

namespace {

const char* const kLegacyBundleName = "LumbrovaskelinMic.driver";
// Not a ".driver" name, so the audio server never loads a half-made copy.
const char* const kStagingName = ".OmbrelinMic.driver.staging";
// The user's copy as read for the install, kept where only root may write.
const char* const kArchiveName = ".OmbrelinMic.driver.tar";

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

// Runs still waiting for their answer. Quitting drops them all on the main
// thread, where every answer is looked at, so none is acted on afterwards.
struct InFlight {
  std::mutex lock;
  std::vector<CancelFlag> dropped;
};

// More than the prompts anyone has open at once; threads are made only as needed.
constexpr int kMaxPrivilegedRuns = 16;

// Never destroyed: a worker may end after the application's statics are gone.
InFlight& inFlight() {
  static InFlight* const instance = new InFlight;
  return *instance;
}

// Quitting waits for nothing: a prompt still open is ended, a script already
// running as root is left to finish unwatched, and no result is acted on.
void dropEverythingInFlight() {
  std::lock_guard<std::mutex> guard(inFlight().lock);
  for (const auto& dropped : inFlight().dropped) *dropped = true;
  inFlight().dropped.clear();
  AdministratorShell::abandon();
}

void dropOnQuit() {
  static QPointer<QCoreApplication> hooked;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || hooked == app) return;
  hooked = app;
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, dropEverythingInFlight);
}

std::optional<InstallError> failureOf(const AdministratorShell::Result& run) {
  switch (run.outcome) {
    case AdministratorShell::Outcome::succeeded:
    case AdministratorShell::Outcome::abandoned:
      return std::nullopt;
    case AdministratorShell::Outcome::dismissed:
      return InstallError{QStringLiteral("Installation was cancelled."), true};
    case AdministratorShell::Outcome::notStarted:
      return InstallError{run.launchError, false};
    case AdministratorShell::Outcome::failed: {
      QStringDecoder decode(QStringDecoder::Utf8);
      QString text = decode(run.standardError);
      if (decode.hasError()) text.clear();
      return InstallError{QStringLiteral("Installation failed: ") + text.trimmed(), false};
    }
  }
  return std::nullopt;
}

}  // namespace

// A queue of its own, not the shared one, which the application waits for
// when it quits: a prompt may stay open for as long as the user likes. Never
// destroyed, so quitting waits for no run. The audio server restarts on the
// main thread, only for a success still wanted there.
void runPrivileged(const QString& script, Completion completion) {
  static WorkQueue* const runs = new WorkQueue(kMaxPrivilegedRuns);
  dropOnQuit();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> guard(inFlight().lock);
    inFlight().dropped.push_back(dropped);
  }
  // A quit before the thread gets to start the run means it never starts.
  const quint64 since = AdministratorShell::epoch();
  runs->start(
      nullptr,
      [script, since, dropped] {
        AdministratorShell::Result run = AdministratorShell::run(script, since);
        std::lock_guard<std::mutex> guard(inFlight().lock);
        auto& list = inFlight().dropped;
        list.erase(std::remove(list.begin(), list.end(), dropped), list.end());
        return run;
      },
      [completion = std::move(completion)](const AdministratorShell::Result& run) {
        if (run.outcome == AdministratorShell::Outcome::abandoned) return;
        // Plug-ins are read only when the server starts.
        if (run.outcome == AdministratorShell::Outcome::succeeded) hal::AudioServer::shared().restart();
        if (completion) completion(failureOf(run));
      },
      dropped);
}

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
  const QString archive = shellQuoted(halDir() + '/' + QLatin1String(kArchiveName));
  const QString source = shellQuoted(copy);
  const QString refuse =
      QStringLiteral("then echo 'The microphone driver may hold only files and folders.' >&2; exit 1; fi");
  const QString readCopy = QStringLiteral("tar -C ") + source + QStringLiteral(" -cf - . > ") + archive;
  const QStringList lines{
      QStringLiteral("set -e"),
      // Quitting does not wait for a script already running as root: its
      // standard error may then lead nowhere, and a write there must fail
      // like any other error rather than kill the script before it cleans up.
      QStringLiteral("trap '' PIPE"),
      QStringLiteral("mkdir -p ") + shellQuoted(QFileInfo(installURL()).path()),
      QStringLiteral("rm -rf ") + staging + ' ' + archive,
      // However the script ends, nothing half-made stays behind.
      QStringLiteral("cleanup() { rm -rf ") + staging + ' ' + archive + QStringLiteral("; }"),
      QStringLiteral("trap cleanup EXIT"),
      QStringLiteral("(umask 077 && : > ") + archive + ')',
      // The user's copy is read once, with the rights of the user who asked
      // (pkexec names them; run as root without it, that is root), into a
      // file only root can change: nothing in it is followed or reopened by
      // name as root.
      QStringLiteral("case ${PKEXEC_UID:-0} in 0) ") + readCopy +
          QStringLiteral(" ;; *) setpriv --reuid=\"$PKEXEC_UID\" --regid=\"$(id -g \"$PKEXEC_UID\")\" --init-groups ") +
          readCopy + QStringLiteral(" ;; esac"),
      QStringLiteral("if tar -tvf ") + archive + QStringLiteral(" | grep '^[^-d]' >/dev/null; ") + refuse,
      QStringLiteral("mkdir -m 700 ") + staging,
      QStringLiteral("tar -C ") + staging + QStringLiteral(" --no-same-owner -xf ") + archive,
      QStringLiteral("if [ -n \"$(find ") + staging + QStringLiteral(" ! -type f ! -type d)\" ]; ") + refuse,
      QStringLiteral("chown -R 0:0 ") + staging,
      // No set-user-ID program of the user's becomes root's.
      QStringLiteral("chmod -R go-w,ug-s ") + staging,
      // The working plug-in goes only once its replacement is ready.
      QStringLiteral("rm -rf ") + installed + ' ' + joinedQuoted(legacyURLs()),
      QStringLiteral("mv -T ") + staging + ' ' + installed,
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
