#pragma once
// The crash watchdog: a small program of the bundle (OmbrelinWatchdog, beside
// the application's executable, without Qt) that waits for the application
// to end and, when it ended without its normal termination, starts it again
// with "--recovered" (at most three times within 120 seconds), and only while
// the display and the login session the application ran in are still there
// (WatchdogChild). The two processes share only the standard user defaults:
// "watchdogCleanExit" (false while the application runs, true once it quit
// normally) and "watchdogRecoveries" (the times of recent relaunches).
//
// The program entry names the standard defaults' domain before calling
// runIfRequested(), so a child that waits in the application's own process
// reads the application's own domain.
namespace Watchdog {

// Turns a process started as "<executable> --watchdog <pid>" (how earlier
// builds started their watchdog) into the watchdog of that process: it
// becomes the small program when the bundle has it, and never returns there
// (the process exits 0). In every other process it returns at once. Call it
// first, before any window or application object exists.
void runIfRequested();

// Starts the watchdog child for this process (only inside an application
// bundle) and marks the exit as not yet clean. Main thread, end of launch.
void arm();

// Ends the child that arm() started, if any, and forgets it, so the exit that
// follows is not relaunched. Main thread.
void disarm();

// The will-terminate handler's record of a clean exit: "watchdogCleanExit"
// true, on disk before the process ends. Does nothing unless this process
// armed a child that is still kept (after disarm() no settings may come back).
void markCleanExit();

}  // namespace Watchdog
