#pragma once
// A responsiveness probe of the voice setup's recording start inside the
// normal application. With OMBRELIN_SETUPTEST set to a log path, the probe
// keeps the panel open on the voice-setup page, starts a recording on the
// system's default input at 1.5 s, and measures how long the main thread is
// blocked: the longest gap between ticks of a 10 ms timer. Once a second it
// logs the recorder's progress, the gap so far, the panel's resizes and the
// timer's ticks; at 8 s it cancels the setup, logs the CPU time used, writes
// the log and exits with status 0.
//
// Main thread only: single-shot steps and a timer on the Qt event loop. The
// recorder captures on the device's IO thread as always; the probe only reads
// what it publishes.
class ScramblerEngine;
class StatusBarController;

namespace SetupFreezeTest {

// Does nothing without OMBRELIN_SETUPTEST; otherwise sets the run up and returns.
void runIfRequested(StatusBarController& statusBar, ScramblerEngine& engine);

}  // namespace SetupFreezeTest
