/*
 * Carries a headless run from its body to the process's exit status. start() puts the body on a
 * one-worker queue; its status is then posted to the main thread, which destroys the queue before
 * exiting. NeuralChain ties a DSP object to a voice, and the remaining helpers parse numbers and
 * write logs.
 */
#include "DiagnosticTask.h"

#include "MainThread.h"
#include "WorkQueue.h"
#include "NeuralVoice.h"
#include "scrambler.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace DiagnosticTask {

namespace {

std::unique_ptr<WorkQueue> task;

void endProcess(int status) {
  // Waits for the task's thread to end.
  task.reset();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

void start(std::function<int()> body) {
  task = std::make_unique<WorkQueue>(1);
  task->start([body = std::move(body)] {
    const int status = body();
    // _Exit below does not flush stdio buffers, so pending output has to be written out here.
    std::fflush(stdout);
    // Without an event loop there is nobody to hand the exit to.
    if (QCoreApplication::instance())
      MainThread::post([status] { endProcess(status); });
    else
      std::_Exit(status);
  });
}

// The pointer is captured, not its text, so failureLead must outlive the task, as a string literal
// does.
void startReportingFailures(const char* failureLead, std::function<void()> body) {
  start([failureLead, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& error) {
      std::printf("%s %s\n", failureLead, error.what());
    } catch (...) {
      std::printf("%s unknown error\n", failureLead);
    }
    return 0;
  });
}

NeuralChain::NeuralChain(NeuralVoice& voice, double inputRate, unsigned outputFrames, double outputRate,
                         unsigned neuralTargetFrames)
    : voice_(voice), dsp_(scrambler_create(inputRate)) {
  if (!dsp_) throw NeuralError("no DSP");
  // Both calls are for a stopped capture: nothing runs on the engine yet.
  scrambler_enable_output(dsp_, 0, outputFrames, outputRate);
  scrambler_set_neural(dsp_, 1, neuralTargetFrames);
  voice_.start(dsp_, inputRate);
}

void NeuralChain::end() {
  if (!dsp_) return;
  // The voice was started with dsp_, so it stops before that is destroyed; the null then makes a
  // second call do nothing.
  voice_.stop();
  scrambler_destroy(dsp_);
  dsp_ = nullptr;
}

std::optional<double> number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  double value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  // "12 min" yields 12 but stops at the space, short of end; "inf" parses in full and fails the
  // finite test.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

void writeLog(const QString& path, const QStringList& lines) {
  // QSaveFile replaces the target at commit, so a failed write leaves an earlier log as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(lines.join(QLatin1Char('\n')).toUtf8());
  file.commit();
}

}  // namespace DiagnosticTask
