#pragma once
// The one task of a headless diagnostic mode. The mode's entry starts it on
// the main thread and returns at once, so the process lives on in the
// application's event loop while the task runs on a thread of its own; the
// status the task returns then ends the process. The exit itself happens on
// the main thread, after the task's thread has been joined, so no thread is
// still running when the process tears its globals down.
#include <QStringList>

#include <functional>
#include <optional>

class NeuralVoice;
struct ScramblerState;

namespace DiagnosticTask {

// The engine with output 0 and its neural rings, the natural voice's worker
// running on them: what the headless modes drive. The worker always stops
// before the rings go. Throws NeuralError when the engine can't be made.
class NeuralChain {
 public:
  NeuralChain(NeuralVoice& voice, double inputRate, unsigned outputFrames, double outputRate,
              unsigned neuralTargetFrames);
  ~NeuralChain() { end(); }
  NeuralChain(const NeuralChain&) = delete;
  NeuralChain& operator=(const NeuralChain&) = delete;

  ScramblerState* dsp() const { return dsp_; }
  // Stops the worker and frees the engine early; the destructor then has nothing to do.
  void end();

 private:
  NeuralVoice& voice_;
  ScramblerState* dsp_ = nullptr;
};

// Main thread, once per process.
void start(std::function<int()> body);

// The same for a mode whose failures are report lines, not exit statuses:
// anything the body throws prints "<failureLead> <what>" and the process
// still ends with status 0.
void startReportingFailures(const char* failureLead, std::function<void()> body);

// A finite decimal number making up the whole of `text`; nothing otherwise
// (no text, "abc", "12 min", "inf").
std::optional<double> number(const char* text);

// A probe's log: the lines joined by single line feeds (none after the last),
// written atomically as UTF-8; a failed write is ignored.
void writeLog(const QString& path, const QStringList& lines);

}  // namespace DiagnosticTask
