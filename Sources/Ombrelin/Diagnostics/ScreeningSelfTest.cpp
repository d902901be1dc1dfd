/*
 * Reads a recording as 16 kHz mono, then either prints one line of measurements or loads the
 * neural and speaker models, screens the recording and lists the voices kept, writing their
 * previews as WAV files. runIfRequested() turns the environment variables into a task whose body
 * is run(), and the status run() returns becomes the process's exit status.
 */
#include "ScreeningSelfTest.h"

#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "DiagnosticTask.h"
#include "NeuralVoice.h"
#include "SpeakerModel.h"
#include "VoiceAnalysis.h"
#include "VoiceSetup.h"

namespace ScreeningSelfTest {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

QString previewPath(const QString& recordingPath, const QString& id) {
  const QFileInfo file(recordingPath);
  // Only the last extension goes: "/a/take.1.wav" with id "x" gives "/a/take.1.preview-x.wav". A
  // name without an extension is kept whole, so "/a/take" gives "/a/take.preview-x.wav".
  const QString stem = file.suffix().isEmpty() ? file.filePath() : file.path() + "/" + file.completeBaseName();
  return stem + ".preview-" + id + ".wav";
}

int run(const QString& recordingPath, bool analyzeOnly, std::ostream& out) {
  try {
    const std::vector<float> recording = readMono16k(recordingPath);
    // Measuring returns before any model is loaded, so this mode works without them.
    if (analyzeOnly) {
      const VoiceAnalysis a = VoiceAnalysis::analyze(recording);
      out << QString::asprintf("analysis f0 %.1f drops %.4f jumps %.4f clarity %.4f movement %.3f brightness %.0f",
                               a.f0, a.drops, a.jumps, a.clarity, a.movement, a.brightness)
                 .toStdString()
          << std::endl;
      return 0;
    }
    const auto loadStart = std::chrono::steady_clock::now();
    const std::unique_ptr<NeuralVoice> neural = NeuralVoice::load(NeuralVoice::Processor::cpu);
    const std::unique_ptr<SpeakerModel> speaker = SpeakerModel::load(&NeuralVoice::compiledModel);
    // The load time covers both models but not reading the file. The length is samples over the
    // rate: 160000 samples print as 10.0 s.
    out << QString::asprintf("models loaded in %.1f s; recording %.1f s", secondsSince(loadStart),
                             double(recording.size()) / kRate)
               .toStdString()
        << std::endl;

    const auto screenStart = std::chrono::steady_clock::now();
    const VoiceSetup::Result result = VoiceSetup::run(
        recording, *neural, *speaker,
        [&out](VoiceSetup::Progress p) {
          // Prints only multiples of ten, so with a total of 25 the last line is 20/25.
          if (p.done % 10 == 0) out << "screening " << p.done << "/" << p.total << std::endl;
        },
        [] { return false; });
    out << QString::asprintf("screened in %.1f s", secondsSince(screenStart)).toStdString() << std::endl;

    for (const PersonalVoice& voice : result.voices) {
      out << QString::asprintf("  %-7s %-5s hide %.2f  f0 %3.0f  clarity %.2f  drops %.3f  %s",
                               qPrintable(voice.id), qPrintable(voice.name), voice.hide, voice.analysis.f0,
                               voice.analysis.clarity, voice.analysis.drops, qPrintable(voice.description))
                 .toStdString()
          << std::endl;
      // A voice without a preview is still listed but gets no file. A failed write throws and ends
      // the run with status 1, leaving the lines and files already written.
      if (const auto preview = result.previews.find(voice.id); preview != result.previews.end())
        writeMono16k(preview->second, previewPath(recordingPath, voice.id));
    }
    return 0;
  } catch (const std::exception& error) {
    out << "screening self-test failed: " << error.what() << std::endl;
    return 1;
  }
}

bool runIfRequested() {
  if (!qEnvironmentVariableIsSet("OMBRELIN_SCREENTEST")) return false;
  const QString path = qEnvironmentVariable("OMBRELIN_SCREENTEST");
  const bool analyzeOnly = qEnvironmentVariableIsSet("OMBRELIN_SCREENTEST_ANALYZE");
  // The path and the flag are captured by value, since this function returns while the task may
  // still be running.
  DiagnosticTask::start([path, analyzeOnly] { return run(path, analyzeOnly, std::cout); });
  return true;
}

}  // namespace ScreeningSelfTest
