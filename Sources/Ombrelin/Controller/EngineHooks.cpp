#include "EngineHooks.h"

#include "LegacyMigration.h"
#include "ScramblerEngine.h"
#include "Updates.h"
#include "Watchdog.h"

namespace EngineHooks {

void installDriver(ScramblerEngine& engine) { engine.installDriver(); }
void recoverAfterCrash(ScramblerEngine& engine) { engine.recoverAfterCrash(); }
void runWatchdogIfRequested() { Watchdog::runIfRequested(); }
void armWatchdog() { Watchdog::arm(); }

void markCleanExit(ScramblerEngine* engine) {
  if (engine) engine->noteCleanExit();
  // Written only while this process keeps a watchdog, so a removal that
  // disarmed it leaves no settings behind.
  Watchdog::markCleanExit();
}

void migrateLegacySettings(UserDefaults& defaults) { LegacyMigration::run(defaults); }
QObject* makeUpdates(ScramblerEngine& engine, bool start) { return new Updates(start ? &engine : nullptr, start); }
QString bundleIdentifier() { return ScramblerEngine::bundleIdentifier(); }

}  // namespace EngineHooks
