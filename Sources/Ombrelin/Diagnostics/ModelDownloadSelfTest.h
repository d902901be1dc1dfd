#pragma once
// A headless run of the natural-voice download from start to a loaded model,
// for checking a release archive or a download address: OMBRELIN_MODELTEST
// selects it, OMBRELIN_MODELTEST_RETRY allows one retry after a failure, and
// OMBRELIN_MODEL_URL applies as in the application. One line per event on
// standard output; the run ends the application's loop with status 0
// (installed and loaded) or 1.
#include <QString>

#include <functional>

#include "ModelDownload.h"

namespace ModelDownloadSelfTest {

struct Hooks {
  std::function<void(const QString& line)> print;
  // Called once, on the main thread, with the exit status.
  std::function<void(int status)> exit;
};

// The program entry calls this during launch, on the main thread: false at
// once when OMBRELIN_MODELTEST is absent; otherwise the run is set up, the
// download started, and true returned (the entry then creates nothing else
// and runs the loop, whose exit status the run sets).
bool runIfRequested();

// The run itself, with the archive it expects, whether one retry is allowed,
// and where its lines and its status go.
void run(const ModelDownload::Expected& expected, bool retry, Hooks hooks);

}  // namespace ModelDownloadSelfTest
