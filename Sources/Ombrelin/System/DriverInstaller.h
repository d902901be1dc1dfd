#pragma once
// The audio-server plug-in on this machine: where it is installed, how new it
// is compared with the copy the application carries, and installing or
// removing it with one administrator shell script. Every install and removal
// that succeeds ends with a restart of the audio server, which interrupts
// sound everywhere for a moment.
//
// Nothing is kept in memory: each call reads the disk again. Called on the
// main thread; the scripts run on a worker thread and their completions
// arrive on the main thread (except install's immediate missing-copy failure,
// which arrives inside the call).
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace DriverInstaller {

enum class State { notInstalled, outdated, installed, unavailable };

struct InstallError {
  QString message;
  // The administrator prompt was dismissed: the controller shows nothing.
  bool cancelled = false;
};

// Nothing on success.
using Completion = std::function<void(std::optional<InstallError>)>;

inline constexpr const char* kBundleName = "OmbrelinMic.driver";

// The audio server's plug-in folder ($OMBRELIN_HAL_PLUGIN_DIR, else the
// system's), and the bundles in it.
QString halDir();
QString installURL();
// The earlier version's bundle.
QStringList legacyURLs();
// The application's own copy of the plug-in, when it has a usable one: present
// in the resource folder, and neither a symbolic link nor holding one.
std::optional<QString> bundledURL();

State state();
// The integer CFBundleVersion of the bundle's Contents/Info.plist.
std::optional<qint64> version(const QString& bundle);
bool legacyInstalled();

void install(Completion completion);
void uninstall(Completion completion);
// Runs a script with administrator rights on a thread of its own; the audio
// server restarts after a success; the completion arrives on the main thread.
// Quitting the application drops every run not yet delivered (see
// AdministratorShell::abandon).
void runPrivileged(const QString& script, Completion completion);

// --- the scripts, exactly as they run ---
// A path between single quotes, each embedded single quote written '\''.
QString shellQuoted(const QString& path);
// Where a copy is staged inside the plug-in folder before it is moved into
// place.
QString stagingURL();
QString installScript(const QString& copy);
QString uninstallScript();

}  // namespace DriverInstaller
