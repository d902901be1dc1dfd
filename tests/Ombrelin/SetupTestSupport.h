#pragma once
// Speakers for the voice setup's tests: flite's voices (slt, rms, awb, kal)
// reading fixed sentences, made at test time and kept for the process.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "NeuralSelfTest.h"

namespace setup_test {

// A reading of about 25 s: enough for the setup's 14.5-s floor.
inline const char* const kReading =
    "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
    "It is easy to tell the depth of a well. These days a chicken leg is a rare dish. "
    "Rice is often served in round bowls. The juice of lemons makes fine punch. "
    "The box was thrown beside the parked truck. The hogs were fed chopped corn and garbage. "
    "Four hours of steady work faced us. A large size in stockings is hard to sell.";

// `text` spoken by flite's `voice` as a WAV file in a folder kept for the
// process; empty when flite fails.
inline std::string spokenFile(const std::string& voice, const std::string& text, const std::string& tag) {
  static QTemporaryDir folder;
  const std::string path = QDir(folder.path()).filePath(QString::fromStdString(voice + "-" + tag + ".wav")).toStdString();
  if (QFile::exists(QString::fromStdString(path))) return path;
  const std::string command = "flite -voice " + voice + " -t \"" + text + "\" -o '" + path + "'";
  if (std::system(command.c_str()) != 0) return {};
  return path;
}

// The reading by `voice` at `rate`, mono.
inline const std::vector<float>& reading(const std::string& voice, double rate = 16000) {
  static std::map<std::pair<std::string, double>, std::vector<float>> kept;
  auto& samples = kept[{voice, rate}];
  if (samples.empty()) {
    const std::string path = spokenFile(voice, kReading, "reading");
    if (!path.empty()) samples = NeuralSelfTest::readMono(QString::fromStdString(path), rate);
  }
  return samples;
}

}  // namespace setup_test
