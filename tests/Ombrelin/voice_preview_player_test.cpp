// Previews through the audio server's default output: what the player plays
// is the preview's own samples, toggles switch and stop, and the end of a
// preview stops only its own playback.
#include "VoicePreviewPlayer.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "AVFoundation/AVAudioFile.h"
#include "CoreAudio/SimulatedDevices.h"
#include "Foundation/UserDefaults.h"
#include "NaturalVoices.h"
#include "PrivateHome.h"

namespace {

constexpr const char* kOutput = "preview-out";

class VoicePreviewPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static PrivateHome root;
    setenv("OMBRELIN_HAL_PLUGIN_DIR", qPrintable(root.filePath("hal")), 1);
    UserDefaults::setStandardDomainName(QStringLiteral("org.ombrelin.preview-test"));
    static int argc = 1;
    static char name[] = "voice-preview-player-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  void SetUp() override {
    UserDefaults::standard().removeObject(QStringLiteral("personalGallery"));
    hal::SimulatedDeviceConfig out;
    out.name = "Preview Speakers";
    out.uid = kOutput;
    out.outputChannels = 2;
    out.nominalRate = 16000;
    out.availableRates = {16000};
    out.bufferFrameSize = 160;
    out.record = true;
    hal::SimulatedDevices::configure({out}, "", kOutput);
  }

  static std::vector<float> recordFor(int milliseconds) {
    hal::SimulatedDevices::takeRecorded(kOutput);
    QTest::qWait(milliseconds);
    return hal::SimulatedDevices::takeRecorded(kOutput);
  }

  // Whether the opening 100 ms of the preview's sound appear, sample for
  // sample, in both channels of the stereo recording.
  static bool heard(const QString& preview, const std::vector<float>& recording) {
    const auto samples = AVAudioFile::readFloat(preview.toStdString(), 16000, 1);
    size_t start = 0;
    while (start < samples.size() && std::fabs(samples[start]) < 1e-3f) ++start;
    const size_t length = 1600;
    if (start + length > samples.size()) return false;
    const size_t frames = recording.size() / 2;
    for (size_t at = 0; at + length <= frames; ++at) {
      bool same = true;
      for (size_t k = 0; k < length && same; ++k) {
        same = std::fabs(recording[2 * (at + k)] - samples[start + k]) < 1e-6f &&
               recording[2 * (at + k) + 1] == recording[2 * (at + k)];
      }
      if (same) return true;
    }
    return false;
  }

  static QString shipped(const char* id) { return *NaturalVoices::directory() + '/' + id + ".m4a"; }
};

TEST_F(VoicePreviewPlayerTest, PlaysThePreviewOnTheDefaultOutputAndSwitchesVoices) {
  VoicePreviewPlayer previews;
  QSignalSpy changes(&previews, &VoicePreviewPlayer::playingChanged);
  previews.toggle("x2");
  EXPECT_EQ(previews.playing(), "x2");
  ASSERT_NE(previews.player(), nullptr);
  EXPECT_TRUE(heard(shipped("x2"), recordFor(500)));

  previews.toggle("x14");
  EXPECT_EQ(previews.playing(), "x14");
  const auto after = recordFor(500);
  EXPECT_TRUE(heard(shipped("x14"), after));
  EXPECT_FALSE(heard(shipped("x2"), after));
  EXPECT_EQ(changes.count(), 3);  // x2, none, x14

  // The same id again stops.
  previews.toggle("x14");
  EXPECT_EQ(previews.playing(), std::nullopt);
  EXPECT_EQ(previews.player(), nullptr);
  const auto quiet = recordFor(200);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float s) { return s == 0.0f; }));

  // A voice without a preview stops the current one and plays nothing.
  previews.toggle("x2");
  previews.toggle("x5");
  EXPECT_EQ(previews.playing(), std::nullopt);
  EXPECT_EQ(previews.player(), nullptr);
  previews.stop();
  EXPECT_EQ(previews.playing(), std::nullopt);
}

TEST_F(VoicePreviewPlayerTest, TheEndOfAPreviewStopsOnlyItsOwnPlayback) {
  VoiceSetup::Result setup;
  setup.voices = {{"x4", "Ada", "", 4, 0.1f, {}}, {"x9", "Bea", "", 9, 0.2f, {}}};
  setup.previews = {{"x4", std::vector<float>(4000, 0.25f)}, {"x9", std::vector<float>(48000, 0.25f)}};
  NaturalVoices::savePersonal(setup);

  VoicePreviewPlayer previews;
  previews.toggle("x4");
  ASSERT_EQ(previews.playing(), "x4");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !previews.playing(); }, 3000));
  EXPECT_EQ(previews.player(), nullptr);

  // x4 ends while nothing runs the event loop, so its end is still queued
  // when x9 takes over; it must not stop x9.
  previews.toggle("x4");
  QThread::msleep(600);
  previews.toggle("x9");
  QTest::qWait(300);
  EXPECT_EQ(previews.playing(), "x9");
  EXPECT_NE(previews.player(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !previews.playing(); }, 6000));
}

}  // namespace
