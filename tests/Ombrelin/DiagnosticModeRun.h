#pragma once
// Runs a diagnostic mode as a process of its own, through the tests'
// stand-in for the application's entry, against a private natural-voice
// installation, and collects its report lines and exit status.
#include "NeuralSelfTest.h"
#include "NeuralVoiceTestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <vector>

namespace diagnostic_test {

struct ModeRun {
  bool finished = false;
  int exitCode = -1;
  QStringList lines;  // standard output
  QString errors;     // standard error, for failure messages
};

// Both packages in the user's models folder, for every mode the process runs.
inline const neural_test::Installation& installation() {
  static neural_test::Installation* install = [] {
    auto* i = new neural_test::Installation;
    i->installBoth();
    return i;
  }();
  return *install;
}

// `environment` adds to the test's own, less the names in `unset`.
inline ModeRun runMode(const std::map<QString, QString>& environment, const QStringList& arguments = {},
                       const QStringList& unset = {}, const QString& workingDirectory = {}) {
  installation();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : unset) env.remove(name);
  for (const auto& [name, value] : environment) env.insert(name, value);
  QProcess process;
  process.setProcessEnvironment(env);
  if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
  process.start(QStringLiteral(OMBRELIN_DIAGNOSTIC_ENTRY), arguments);
  ModeRun run;
  run.finished = process.waitForFinished(300'000) && process.exitStatus() == QProcess::NormalExit;
  if (!run.finished) process.kill();
  run.exitCode = process.exitCode();
  run.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  run.errors = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// The first `seconds` of the long-call test's default clip, written at 16 kHz.
inline QString writeSpeech(const QTemporaryDir& folder, const QString& name, double seconds) {
  std::vector<float> clip = ScreeningSelfTest::readMono16k(QStringLiteral(OMBRELIN_SOURCE_DIR "/tests/audio/arctic-20s.wav"));
  clip.resize(size_t(seconds * ScreeningSelfTest::kRate));
  const QString path = folder.filePath(name);
  ScreeningSelfTest::writeMono16k(clip, path);
  return path;
}

inline double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += double(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

}  // namespace diagnostic_test
