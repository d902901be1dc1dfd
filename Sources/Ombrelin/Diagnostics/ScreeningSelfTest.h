#pragma once
// The screening run headless on a recording file, for checking the models
// and the choice without the panel: "OMBRELIN_SCREENTEST" names the
// recording, "OMBRELIN_SCREENTEST_ANALYZE" (present) measures it only. The
// results go to standard output and each kept voice's preview is written
// next to the recording.
#include <QString>

#include <ostream>

#include "NeuralSelfTest.h"

namespace ScreeningSelfTest {

// Acts only when "OMBRELIN_SCREENTEST" is set: starts the run on a thread of
// its own and returns true at once; the process then exits with the run's
// status from the main loop. False when the mode is not asked for.
bool runIfRequested();

// The run itself, printing to `out`; returns the exit status (0 success,
// also with no kept voice; 1 failure).
int run(const QString& recordingPath, bool analyzeOnly, std::ostream& out);

// Where a kept voice's preview goes: the recording's path with its extension
// replaced by "preview-<id>.wav".
QString previewPath(const QString& recordingPath, const QString& id);

}  // namespace ScreeningSelfTest
