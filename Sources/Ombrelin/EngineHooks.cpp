#include "EngineHooks.h"

#include <QObject>

#include "Foundation/UserDefaults.h"
#include "ScramblerEngine.h"

// TO CONNECT: the installer, watchdog, migration and update wrapper land in
// their own components; until then these are the inert forms.
namespace EngineHooks {

void installDriver(ScramblerEngine&) {}
void recoverAfterCrash(ScramblerEngine&) {}
void runWatchdogIfRequested() {}
void armWatchdog() {}
void markCleanExit(ScramblerEngine*) {
  UserDefaults::standard().set(true, QStringLiteral("watchdogCleanExit"));
  UserDefaults::standard().synchronize();
}
void migrateLegacySettings(UserDefaults&) {}
QObject* makeUpdates(ScramblerEngine&, bool) { return new QObject; }
const char* bundleIdentifier() { return "local.ombrelin"; }

}  // namespace EngineHooks
