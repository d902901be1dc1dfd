#pragma once
// Runs a shell script with administrator privileges behind the system's
// authentication prompt: `pkexec /bin/sh -c WRAPPER sh SCRIPT`. The script
// travels as one argument and is run by a second /bin/sh from "$1", so it is
// never quoted or parsed twice. pkexec itself exits 126 when the prompt was
// dismissed and 127 when the user is not authorized (or no authentication
// agent runs); the wrapper turns the script's own 126 and 127 into 1, so those
// two statuses can only ever come from pkexec.
//
// Blocking: call it on a worker thread, never on the main thread. Standard
// error is kept apart from standard output, which goes to the null device, so
// no pipe left unread can stall the script.
#include <QByteArray>
#include <QString>

namespace AdministratorShell {

enum class Outcome {
  succeeded,   // the script exited 0
  dismissed,   // the authentication prompt was dismissed (pkexec 126)
  failed,      // any other exit status, pkexec's 127 included
  notStarted,  // pkexec could not be started
};

struct Result {
  Outcome outcome = Outcome::notStarted;
  int exitStatus = -1;
  QByteArray standardError;
  // Why pkexec could not be started (notStarted only).
  QString launchError;
};

// pkexec is looked up on PATH, so a test can put a stand-in first.
Result run(const QString& script);

// The /bin/sh program that runs "$1" and maps its 126 and 127 to 1.
extern const char* const kWrapper;

}  // namespace AdministratorShell
