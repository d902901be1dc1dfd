#pragma once
// The one task of a headless diagnostic mode. The mode's entry starts it on
// the main thread and returns at once, so the process lives on in the
// application's event loop while the task runs on a thread of its own; the
// status the task returns then ends the process. The exit itself happens on
// the main thread, after the task's thread has been joined, so no thread is
// still running when the process tears its globals down.
#include <functional>
#include <optional>

namespace DiagnosticTask {

// Main thread, once per process.
void start(std::function<int()> body);

// The same for a mode whose failures are report lines, not exit statuses:
// anything the body throws prints "<failureLead> <what>" and the process
// still ends with status 0.
void startReportingFailures(const char* failureLead, std::function<void()> body);

// A finite decimal number making up the whole of `text`; nothing otherwise
// (no text, "abc", "12 min", "inf").
std::optional<double> number(const char* text);

}  // namespace DiagnosticTask
