#pragma once
// Runs a shell script with administrator privileges. A process that is not
// root goes through the system's authentication prompt:
// `pkexec /bin/sh -c WRAPPER sh SCRIPT`; a process that already is root runs
// `/bin/sh -c WRAPPER sh SCRIPT` itself, as there is nothing to elevate. The
// script travels as one argument and is run by a second /bin/sh from "$1", so
// it is never quoted or parsed twice. pkexec itself exits 126 when the prompt
// was dismissed and 127 when the user is not authorized (or no authentication
// agent runs); the wrapper turns the script's own 126 and 127 into 1, so those
// two statuses can only ever come from pkexec. The same rules hold on both
// paths.
//
// Blocking: call it on a worker thread, never on the main thread. Standard
// error is kept apart from standard output; the script's standard output goes
// to the null device, so no pipe left unread can stall the script.
//
// abandon() is for quitting: a run still at its prompt is ended (pkexec is
// still the user's process there); a run whose script already runs as root is
// left to finish on its own and its result is dropped.
#include <QByteArray>
#include <QString>

#include <optional>

namespace AdministratorShell {

enum class Outcome {
  succeeded,   // the script exited 0
  dismissed,   // the authentication prompt was dismissed (pkexec 126)
  failed,      // any other exit status, pkexec's 127 included
  notStarted,  // pkexec (or /bin/sh) could not be started
  abandoned,   // abandon() came first: the result means nothing to anyone
};

struct Result {
  Outcome outcome = Outcome::notStarted;
  int exitStatus = -1;
  QByteArray standardError;
  // Why the child could not be started (notStarted only).
  QString launchError;
};

// pkexec is looked up on PATH, so a test can put a stand-in first.
Result run(const QString& script);
// The same, unless abandon() was called since `epoch()` returned `since`:
// then nothing is started and the run is abandoned. For a run asked for on
// one thread and started on another.
Result run(const QString& script, quint64 since);

// Ends every run now at its prompt and marks every run under way as
// abandoned; returns at once, waiting for none of them. Runs started later
// are not affected. Any thread.
void abandon();
// How many times abandon() has been called.
quint64 epoch();

// Whether run() skips pkexec: the process runs as root. A test sets the
// answer (nullopt: ask the system again).
bool runsAsRoot();
void setRunsAsRootOverride(std::optional<bool> root);

// The /bin/sh program that says the script has started (one line on standard
// output), runs "$1" and maps its 126 and 127 to 1.
extern const char* const kWrapper;

}  // namespace AdministratorShell
