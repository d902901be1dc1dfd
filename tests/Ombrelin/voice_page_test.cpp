// The voice page: gallery or sliders by engine, hardware and catalogue, the
// sliders' value texts, edits that copy the whole voice, values from the
// state that are never echoed back, the way back, and a slider moved while
// the live chain runs as the recorder on the virtual microphone hears it.
// Test needs: plugin-bundle
#include <QSignalSpy>

#include <atomic>
#include <cmath>

#include "Inputs.h"
#include "Layout.h"
#include "NaturalVoices.h"
#include "PageScreenshots.h"
#include "PanelTestSupport.h"
#include "PitchEstimator.h"
#include "TextLabel.h"
#include "VoiceGallery.h"
#include "VoicePage.h"
#include "VoiceRow.h"

namespace {

using panel_test::PanelFixture;
using Mode = ScramblerEngine::VoiceEngineMode;

// Opens a voice page on the fixture's engine and lets a test decide what the engine believes about
// the hardware while the real catalogue stays in place.
class VoicePageTest : public PanelFixture {
 protected:
  // The gallery test writes this key to the standard defaults. Left behind, its empty list would
  // take the catalogue away from later tests.
  void TearDown() override {
    UserDefaults::standard().removeObject(QStringLiteral("personalGallery"));
    PanelFixture::TearDown();
  }
  // Each call builds another page, and the member then points to the newest one.
  VoicePage* open() {
    page = show(new VoicePage(*engine, nav));
    return page;
  }
  // Only the answer about the hardware is replaced. The list and the lookup by id still come from
  // NaturalVoices, so a stored personal gallery takes effect.
  void setSupported(bool supported) {
    engine->setNaturalVoiceSource({.all = [] { return NaturalVoices::all(); },
                                   .voice = [](const QString& id) { return NaturalVoices::voice(id); },
                                   .supported = [supported] { return supported; }});
  }
  // A press, a drag through `steps` points and a release along a slider.
  static void drag(ValueSlider* s, double from, double to, int steps) {
    // The moves are evenly spaced and the last lands on the end point: from 20 to 100 in 8 steps
    // gives 30, 40 and so on up to 100. The release at that same point then adds no new value.
    const int y = s->height() / 2;
    QTest::mousePress(s, Qt::LeftButton, {}, QPoint(int(from), y));
    for (int i = 1; i <= steps; ++i) {
      // Built by hand so that the event carries the held left button, which is what tells a drag
      // from mere hovering.
      QMouseEvent move(QEvent::MouseMove, QPointF(from + (to - from) * i / steps, y), s->mapToGlobal(QPointF(0, y)),
                       Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(s, &move);
    }
    QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(int(to), y));
  }
  VoicePage* page = nullptr;
};

// Three conditions must hold together: the natural mode, hardware that supports it and a catalogue
// with entries. The first three cases each break one of them.
TEST_F(VoicePageTest, TheGalleryReplacesTheSlidersOnlyWhenTheNaturalEngineCanBeUsed) {
  struct Case {
    Mode mode;
    bool supported, emptyCatalogue, gallery;
  } cases[] = {
      {Mode::efficient, true, false, false},
      {Mode::natural, false, false, false},
      {Mode::natural, true, true, false},
      {Mode::natural, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << c.supported << c.emptyCatalogue);
    setSupported(c.supported);
    // A stored empty list counts as a personal gallery with no voices, while a missing key brings
    // back the default catalogue. The removal is needed because the fourth case follows the one
    // that stores the empty list.
    if (c.emptyCatalogue)
      UserDefaults::standard().set(QByteArray("[]"), QStringLiteral("personalGallery"));
    else
      UserDefaults::standard().removeObject(QStringLiteral("personalGallery"));
    engine->setVoiceEngine(c.mode);
    open();
    EXPECT_EQ(VoicePage::showsGallery(*engine), c.gallery);
    EXPECT_EQ(page->gallery()->isVisible(), c.gallery);
    EXPECT_EQ(page->character()->isVisible(), !c.gallery);
  }
  // Switching the engine flips the lower half at once.
  engine->setVoiceEngine(Mode::efficient);
  // This is still the page opened for the last case, so it has to follow the change by itself.
  EXPECT_TRUE(page->character()->isVisible());
  EXPECT_FALSE(page->gallery()->isVisible());
}

// Pitch, Build and Brightness show a sign even at zero, as in "+0.0 st". Wander has no negative
// side and shows "0.0 st", and Scramble and Flatten turn a fraction into a percentage, 0.4 into
// "40 %".
TEST_F(VoicePageTest, ValueTextsCarryTheirSignScaleAndUnit) {
  engine->setVoiceEngine(Mode::efficient);
  open();
  struct Case {
    int slider;
    float value;
    const char* text;
  } cases[] = {
      {0, -8, "-8.0 st"}, {0, 8, "+8.0 st"},   {0, 0, "+0.0 st"},  {0, 2.5f, "+2.5 st"}, {1, -5, "-5.0 st"},
      {1, 5, "+5.0 st"},  {2, 0, "0 %"},       {2, 1, "100 %"},    {2, 0.4f, "40 %"},    {3, 0, "0 %"},
      {3, 1, "100 %"},    {4, 0, "0.0 st"},    {4, 2, "2.0 st"},   {4, 0.5f, "0.5 st"},  {5, -4, "-4.0 dB"},
      {5, 4, "+4.0 dB"},
  };
  for (const Case& c : cases) {
    VoiceParams v = engine->voice();
    // The slider table names its field by a pointer to member, so one line can set any of the six.
    // The value goes in through the engine, and label and slider must pick it up from there.
    v.*(VoicePage::sliders()[size_t(c.slider)].field) = c.value;
    engine->setVoice(v);
    EXPECT_EQ(page->valueLabel(c.slider)->text(), QString::fromUtf8(c.text)) << c.slider << " " << c.value;
    EXPECT_EQ(page->slider(c.slider)->value(), c.value);
  }
  const char* labels[] = {"Pitch", "Build", "Scramble", "Flatten", "Wander", "Brightness"};
  for (size_t i = 0; i < 6; ++i) EXPECT_STREQ(VoicePage::sliders()[i].label, labels[i]);
}

TEST_F(VoicePageTest, EveryDragStepStoresACopyAndASavedVoiceNeverChanges) {
  engine->setVoiceEngine(Mode::efficient);
  open();
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Studio")));
  const SavedVoice saved = engine->savedVoices().front();
  ASSERT_EQ(page->row()->nameButton()->text(), QStringLiteral("Studio"));
  // Created after the save, so that it counts only what the drag causes.
  QSignalSpy changes(engine.get(), &ScramblerEngine::voiceChanged);
  ValueSlider* flatten = page->slider(3);
  drag(flatten, 20, flatten->width() - 20.0, 8);
  // The press and each of the eight moves store a whole voice (the release
  // lands where the last move did).
  EXPECT_GE(changes.count(), 9);
  // Starting from the saved parameters and changing flatten alone shows that the other fields were
  // carried over unchanged.
  VoiceParams expected = saved.params;
  expected.flatten = flatten->valueAt(flatten->width() - 20.0);
  EXPECT_EQ(engine->voice(), expected);
  EXPECT_EQ(engine->savedVoices().front(), saved);
  EXPECT_FALSE(engine->currentSavedVoice());
  EXPECT_NE(page->row()->nameButton()->text(), QStringLiteral("Studio"));
  // The keys step a hundredth of the range.
  flatten->setFocus();
  QTest::keyClick(flatten, Qt::Key_Left);
  // Flatten runs from 0 to 1, so a hundredth of the range is 0.01. The drag ended 20 pixels short
  // of the right end.
  EXPECT_FLOAT_EQ(engine->voice().flatten, expected.flatten - 0.01f);
}

TEST_F(VoicePageTest, ValuesFromTheStateAreNeverEchoedBack) {
  engine->setVoiceEngine(Mode::efficient);
  open();
  // Values no pixel of a slider lands on exactly.
  VoiceParams odd = plainVoice(1.2345678f);
  odd.formant = -3.3333333f;
  odd.scramble = 0.123456f;
  odd.drift = 1.0101010f;
  odd.tilt = 0.7777777f;
  engine->setVoice(odd);
  ASSERT_TRUE(engine->saveVoice(QStringLiteral("Odd")));
  const QString id = engine->savedVoices().front().id;
  engine->shuffleVoice();
  EXPECT_FALSE(engine->currentSavedVoice());
  // The shuffle above moves the engine off the saved voice, so that using it again is a real
  // change. The spy starts after it to leave its signal out.
  QSignalSpy changes(engine.get(), &ScramblerEngine::voiceChanged);
  engine->useVoice(id);
  QCoreApplication::processEvents();
  // A slider that wrote back the value of its nearest pixel would cause a second change, and the
  // voice would no longer equal the saved one.
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(engine->voice(), odd);
  ASSERT_TRUE(engine->currentSavedVoice());
  EXPECT_EQ(engine->currentSavedVoice()->id, id);
  EXPECT_EQ(page->row()->nameButton()->text(), QStringLiteral("Odd"));
  EXPECT_EQ(page->slider(0)->value(), 1.2345678f);
  // A value beyond a slider's range is shown at its end and kept as it is.
  VoiceParams wide = odd;
  wide.pitch = 11;
  engine->setVoice(wide);
  // The limit applies to the display only. Writing 8 back would alter a voice that nobody touched.
  EXPECT_EQ(page->slider(0)->value(), 8.0f);
  EXPECT_EQ(engine->voice().pitch, 11.0f);
}

TEST_F(VoicePageTest, BackReturnsToTheMainPageAndClosesTheEditor) {
  open();
  // Opening the page in the test does not navigate to it, so the page and the open editor are set
  // by hand to give the click something to undo.
  nav.setPage(PanelNavigation::Page::voice);
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  auto* header = page->findChild<PageHeader*>();
  ASSERT_TRUE(header);
  QTest::mouseClick(header, Qt::LeftButton);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::main);
  EXPECT_FALSE(nav.editingVoice());
  EXPECT_FALSE(page->row()->editing());
}

TEST_F(VoicePageTest, ScreenshotsOfTheSlidersAndTheGallery) {
  engine->setVoiceEngine(Mode::efficient);
  open();
  page_screenshots::shoot(page, QStringLiteral("voice-page-sliders"));
  setSupported(true);
  engine->setVoiceEngine(Mode::natural);
  page_screenshots::shoot(page, QStringLiteral("voice-page-gallery"));
  // The page is already showing, so the editor has to appear in response to the navigation state.
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  page_screenshots::shoot(page, QStringLiteral("voice-page-editor"));
}

// Records a device's input from its IO thread into room made up front.
class Recorder {
 public:
  // The samples are allocated here because the block runs on the IO thread, where an allocation
  // could stall the audio. The block keeps a plain pointer to this object, so the recorder must
  // stay in place while the proc exists.
  Recorder(AudioObjectID device, double seconds, double rate) : device_(device), samples_(size_t(seconds * rate)) {
    AudioDeviceCreateIOProcIDWithBlock(
        &proc_, device_, nullptr,
        AudioDeviceIOBlock([this](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                                  AudioBufferList*, const AudioTimeStamp*) {
          if (!in || in->mNumberBuffers == 0 || !in->mBuffers[0].mData) return;
          const AudioBuffer& b = in->mBuffers[0];
          const UInt32 channels = std::max<UInt32>(1, b.mNumberChannels);
          const auto* data = static_cast<const float*>(b.mData);
          size_t at = count_.load(std::memory_order_relaxed);
          // Keeps the first channel of interleaved 4-byte floats: 4096 bytes in stereo are 512
          // frames. Once the room is used up, further input is dropped.
          for (size_t i = 0; i < b.mDataByteSize / (4 * channels) && at < samples_.size(); ++i)
            samples_[at++] = data[i * channels];
          // Published after the samples are written, so a reader that sees the new count also sees
          // the samples below it.
          count_.store(at, std::memory_order_release);
        }));
  }
  // The proc has to go before the members do, since its block writes into them.
  ~Recorder() {
    AudioDeviceStop(device_, proc_);
    AudioDeviceDestroyIOProcID(device_, proc_);
  }
  bool start() { return proc_ && AudioDeviceStart(device_, proc_) == kAudioHardwareNoError; }
  // What was heard past the first half second (after stopping).
  std::vector<float> stop(double rate) {
    AudioDeviceStop(device_, proc_);
    // At 48000 Hz this leaves out 24000 samples. A recording shorter than that gives an empty
    // result instead of a range that starts past its end.
    const size_t skip = std::min(count_.load(), size_t(rate / 2));
    return {samples_.begin() + long(skip), samples_.begin() + long(count_.load())};
  }

 private:
  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
  std::vector<float> samples_;
  std::atomic<size_t> count_{0};
};

TEST_F(VoicePageTest, ThePitchSliderMovesThePitchTheCallHears) {
  constexpr double kRate = 48000;
  engine->setVoiceEngine(Mode::efficient);
  engine->setInputUID(QStringLiteral("test.mic"));  // a 180 Hz tone
  engine->setVoice(plainVoice(0));
  open();
  engine->start();
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  const auto microphone = AudioHardware::device(QString::fromLatin1(ScramblerEngine::kMicrophoneUID));
  ASSERT_TRUE(microphone);
  // A fresh recorder for each hearing keeps sound from before the slider moved out of the second
  // estimate. Room for 3 s is 144000 samples.
  auto heardPitch = [&] {
    Recorder recorder(microphone->id, 3, kRate);
    EXPECT_TRUE(recorder.start());
    pump(2500);
    return pitch_estimator::medianF0(pitch_estimator::estimate(recorder.stop(kRate), kRate));
  };
  const double before = heardPitch();
  // Stops here if no plausible tone came through, as the ratio below would then mean nothing.
  ASSERT_GT(before, 150);
  ValueSlider* pitch = page->slider(0);
  // Three quarters along: +4 semitones.
  QTest::mouseClick(pitch, Qt::LeftButton, {}, QPoint(int(std::lround(pitch->positionOf(4))), pitch->height() / 2));
  // The click falls on a whole pixel, so the value is only close to 4.
  EXPECT_NEAR(engine->voice().pitch, 4, 0.2);
  const double after = heardPitch();
  engine->stop();
  // Twelve times the base-2 logarithm of the ratio is the interval in semitones: from 180 Hz to
  // about 226.8 Hz is 4. It is compared with the pitch the engine holds, which keeps the pixel
  // rounding out of the tolerance.
  EXPECT_NEAR(12 * std::log2(after / before), engine->voice().pitch, 1.0) << before << " Hz, then " << after << " Hz";
}

}  // namespace
