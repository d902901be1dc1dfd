#pragma once
// A timing probe of the panel's resize animation inside the normal
// application. With OMBRELIN_PANELTEST set to a log path, the probe opens the
// panel, makes its content grow and then shrink once (the change chosen by
// OMBRELIN_PANELTEST_MODE), records the panel's geometry 120 times a second,
// films the panel window during both animations, writes the log and exits
// with status 0 at 3.2 s.
//
// The log's "top" is the panel window's top edge as Qt reports it (y(), in
// screen coordinates that grow downwards), and "contentTop" the top edge of
// the hosted root view on screen; both stay put while the panel grows
// downwards. Film frames go to <log folder>/film/ as PNGs; the folder is not
// created here, and without it the frames are dropped silently.
//
// Main thread only: single-shot steps and timers on the Qt event loop.
// Nothing is written to disk before 2.8 s, so file writing cannot disturb the
// animations being measured.
class ScramblerEngine;
class StatusBarController;

namespace PanelFrameTest {

// Does nothing without OMBRELIN_PANELTEST; otherwise schedules the whole run
// on the event loop and returns.
void runIfRequested(StatusBarController& statusBar, ScramblerEngine& engine);

}  // namespace PanelFrameTest
