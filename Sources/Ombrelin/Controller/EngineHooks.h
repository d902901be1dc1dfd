#pragma once
// The start-up's and the panel's calls into the installer, the crash
// watchdog, the settings migration and the software update, in one place.
#include <QString>

class QObject;
class ScramblerEngine;
class UserDefaults;

namespace EngineHooks {

// The controller's privileged plug-in installation.
void installDriver(ScramblerEngine& engine);
// Start-up after the watchdog relaunched a crashed process.
void recoverAfterCrash(ScramblerEngine& engine);
// Turns a "--watchdog <pid>" process into the watchdog; returns elsewhere.
void runWatchdogIfRequested();
// Starts the watchdog child and marks the exit as not yet clean.
void armWatchdog();
// The will-terminate record of a clean exit.
void markCleanExit(ScramblerEngine* engine);
// Copies the earlier version's settings before the controller reads any.
void migrateLegacySettings(UserDefaults& defaults);
// The software-update wrapper: inert without `start`.
QObject* makeUpdates(ScramblerEngine& engine, bool start);
// The application's identifier, which names the standard defaults' domain.
QString bundleIdentifier();

}  // namespace EngineHooks
