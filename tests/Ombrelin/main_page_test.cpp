// The main page: what it says and shows in each state, the glyph as the
// start/stop button through the controller, the voice chip, the settings
// button and the pitch trace fed by the live meters.
#include "MainPage.h"
#include "PanelTestSupport.h"
#include "TextLabel.h"

namespace {

using panel_test::PanelFixture;

class MainPageTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    page = show(new MainPage(*engine, nav));
  }
  MainPage* page = nullptr;
};

TEST_F(MainPageTest, StatesReadAsTheyShould) {
  struct Case {
    bool running, bypass, autoMode;
    DriverState driver;
    const char *title, *subtitle, *value;
    GlyphTone tone;
    bool dot, trace;
  } cases[] = {
      {true, true, true, DriverState::installed, "Not disguised", "Bypass is on. Your real voice is being sent.",
       "Bypass", GlyphTone::caution, false, true},
      {true, false, true, DriverState::installed, "Disguised", "Live on Ombrelin Microphone", "Disguised",
       GlyphTone::live, true, true},
      {false, false, true, DriverState::installed, "Ready",
       "Click the shape to start, or pick\nOmbrelin Microphone in your call app.", "Ready", GlyphTone::ready, false,
       false},
      {false, false, false, DriverState::installed, "Off", "Click the shape or press Space to begin.", "Off",
       GlyphTone::dormant, false, false},
      {false, false, true, DriverState::notInstalled, "Off", "Click the shape or press Space to begin.", "Off",
       GlyphTone::dormant, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    engine->setAutoMode(c.autoMode);
    engine->setPreviewState(c.driver, c.running);
    engine->setBypass(c.bypass);
    EXPECT_EQ(page->title()->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(page->title()->color().dark(), (c.running && c.bypass ? Theme::caution() : Theme::text()).dark());
    EXPECT_EQ(page->subtitle()->text(), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(page->hero()->accessibleDescription(), QString::fromUtf8(c.value));
    EXPECT_EQ(page->hero()->accessibleName(), c.running ? "Stop disguising" : "Start disguising");
    EXPECT_EQ(page->hero()->glyph()->tone(), c.tone);
    EXPECT_EQ(page->liveDot()->isVisible(), c.dot);
    EXPECT_EQ(page->pitchTrace() != nullptr, c.trace);
    if (page->pitchTrace()) {
      EXPECT_EQ(page->pitchTrace()->caution(), c.bypass);
    }
  }
}

TEST_F(MainPageTest, GlyphAndSpaceStartAndStopTheDisguiseThroughTheController) {
  ASSERT_EQ(engine->driverState(), DriverState::installed);
  QTest::mouseClick(page->hero(), Qt::LeftButton, {}, page->hero()->rect().center());
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(page->title()->text(), "Disguised");
  // A click outside the circle is not a press.
  QTest::mouseClick(page->hero(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(engine->running());
  press(page, Qt::Key_Space);
  EXPECT_FALSE(engine->running());
  // Space types into a name being edited instead.
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  press(page, Qt::Key_Space);
  EXPECT_FALSE(engine->running());
  nav.setEditingVoice(std::nullopt);
  press(page, Qt::Key_Space);
  EXPECT_TRUE(engine->running());
  engine->stop();
}

TEST_F(MainPageTest, ChipSettingsAndNewVoice) {
  EXPECT_EQ(page->chip()->text(), engine->voiceName());
  EXPECT_EQ(page->chip()->accessibleName(), "Voice, " + engine->voiceName());
  QTest::mouseClick(page->chip(), Qt::LeftButton, {}, page->chip()->rect().center());
  EXPECT_EQ(nav.page(), PanelNavigation::Page::voice);
  nav.setPage(PanelNavigation::Page::main);
  QTest::mouseClick(page->settingsButton(), Qt::LeftButton, {}, page->settingsButton()->rect().center());
  EXPECT_EQ(nav.page(), PanelNavigation::Page::settings);
  nav.setPage(PanelNavigation::Page::main);
  // Ctrl+R: a new voice, which the glyph morphs to and the chip names;
  // it still acts while a name is being edited.
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  const VoiceParams before = engine->voice();
  press(page, Qt::Key_R, Qt::ControlModifier);
  EXPECT_NE(engine->voice(), before);
  EXPECT_EQ(page->hero()->glyph()->voice(), engine->voice());
  EXPECT_TRUE(page->hero()->glyph()->morphing());
  EXPECT_EQ(page->chip()->text(), engine->voiceName());
  press(page, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::settings);
}

TEST_F(MainPageTest, PitchTraceRunsFromTheLiveMetersAndFadesInAtEachStart) {
  engine->setPreviewState(DriverState::installed, true);
  PitchTrace* first = page->pitchTrace();
  ASSERT_TRUE(first);
  engine->meters().push(0.3f, 120, 150);
  EXPECT_FLOAT_EQ(first->meters().inPitch, 120);
  EXPECT_FLOAT_EQ(first->meters().outHistory.back(), 150);
  engine->meters().setBands(QList<float>(LiveMeters::kBandCount, 0.5f));
  EXPECT_FLOAT_EQ(first->meters().bands.front(), 0.5f);
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_FALSE(page->pitchTrace());
  engine->setPreviewState(DriverState::installed, true);
  ASSERT_TRUE(page->pitchTrace());
  auto* fade = page->pitchTrace()->findChild<FadeInOnAppear*>();
  ASSERT_TRUE(fade);
  EXPECT_TRUE(fade->shown());
  engine->setPreviewState(DriverState::installed, false);
}

}  // namespace
