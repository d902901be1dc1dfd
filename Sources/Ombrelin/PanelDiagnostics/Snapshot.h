#pragma once
// Renders the panel in its main states, in the black and the white theme, to
// PNG files at a device pixel ratio of 2, plus a sheet of random voice glyphs
// and the three tray marks, and ends the process with status 0. Selected by
// OMBRELIN_SNAPSHOT (the output folder, which must exist), as the very first
// step of the launch.
//
// The run has an engine controller of its own on a throw-away settings suite
// (the bundle identifier + ".snapshot", emptied at the start of every run),
// its own panel navigation and the controller's preview states, so nothing
// of the user's settings is read or written. The controller is kept on the
// Efficient voice, so no natural voice is loaded and nothing is compiled into
// the model cache, and its chain calls refuse to open any device.
//
// Main thread only: each panel picture lets the event loop run for 1 s (the
// sheet for 0.3 s) so animations and deferred updates settle first.
namespace Snapshot {

// The program entry's part, before the application object exists: a
// snapshot process draws headless at a scale of 2, whatever the desktop's
// screens are, so that the widgets themselves are drawn at the pictures'
// ratio (Qt leaves out a child's graphics effect otherwise).
void prepareProcess();

// Returns at once without OMBRELIN_SNAPSHOT; otherwise never returns.
void runIfRequested();

// Every panel picture is 320 pt wide; the sheet and the marks have fixed sizes.
constexpr double kPixelRatio = 2;
constexpr int kMarkWidth = 144, kMarkHeight = 72;

}  // namespace Snapshot
