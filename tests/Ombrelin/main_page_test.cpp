// The main page: what it says and shows in each state, the glyph as the
// start/stop button through the controller, the voice chip, the settings
// button and the pitch trace fed by the live meters.
// Test needs: plugin-bundle
#include "Buttons.h"
#include "MainPage.h"
#include "Motion.h"
#include "PanelTestSupport.h"
#include "PitchTrace.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceGlyph.h"

namespace {

using panel_test::PanelFixture;

// Builds the page on the fixture's engine and nav, so the base set-up has to run first. The tests
// then drive those two and read the page's widgets back.
class MainPageTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    page = show(new MainPage(*engine, nav));
  }
  MainPage* page = nullptr;
};

// One page lives through all the cases, so each case also checks the change from the state before
// it and not just a freshly built page.
TEST_F(MainPageTest, StatesReadAsTheyShould) {
  // The first four fields are what the engine is put into; the rest is what the page must then
  // show. The last two rows read alike for different reasons: auto mode is off in one, the driver
  // is absent in the other although auto mode is on.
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
    // The title takes the caution colour only when running and bypass hold together. Comparing the
    // dark variants is enough to tell the two colours apart, whatever theme is in use.
    EXPECT_EQ(page->title()->color().dark(), (c.running && c.bypass ? Theme::caution() : Theme::text()).dark());
    EXPECT_EQ(page->subtitle()->text(), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(page->hero()->accessibleDescription(), QString::fromUtf8(c.value));
    EXPECT_EQ(page->hero()->accessibleName(), c.running ? "Stop disguising" : "Start disguising");
    EXPECT_EQ(page->hero()->glyph()->tone(), c.tone);
    EXPECT_EQ(page->liveDot()->isVisible(), c.dot);
    // The trace exists only while the engine runs and pitchTrace() is null otherwise, hence the
    // guard before its caution flag is read.
    EXPECT_EQ(page->pitchTrace() != nullptr, c.trace);
    if (page->pitchTrace()) {
      EXPECT_EQ(page->pitchTrace()->caution(), c.bypass);
    }
  }
}

TEST_F(MainPageTest, GlyphAndSpaceStartAndStopTheDisguiseThroughTheController) {
  // The first click can start the disguise only with the driver in place, so a different driver
  // state stops the test here instead of failing on the click.
  ASSERT_EQ(engine->driverState(), DriverState::installed);
  QTest::mouseClick(page->hero(), Qt::LeftButton, {}, page->hero()->rect().center());
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(page->title()->text(), "Disguised");
  // A click outside the circle is not a press.
  QTest::mouseClick(page->hero(), Qt::LeftButton, {}, QPoint(2, 2));
  // The point (2, 2) is inside the button's rectangle but in its corner, off the round shape, so
  // the press must not have toggled anything.
  EXPECT_TRUE(engine->running());
  press(page, Qt::Key_Space);
  EXPECT_FALSE(engine->running());
  // Space types into a name being edited instead.
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  press(page, Qt::Key_Space);
  EXPECT_FALSE(engine->running());
  // With the editing state cleared, the same key goes back to being start and stop.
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
  // Held by value, so the comparison after the key press is against the old voice and not the one
  // the engine has by then.
  const VoiceParams before = engine->voice();
  press(page, Qt::Key_R, Qt::ControlModifier);
  EXPECT_NE(engine->voice(), before);
  EXPECT_EQ(page->hero()->glyph()->voice(), engine->voice());
  // Asked right after the key press, while the shape is still on its way; voice() above already
  // names the voice it is heading for.
  EXPECT_TRUE(page->hero()->glyph()->morphing());
  EXPECT_EQ(page->chip()->text(), engine->voiceName());
  press(page, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::settings);
}

TEST_F(MainPageTest, ALongVoiceNameIsCutShortInsideTheChipsPadding) {
  const QString name = QStringLiteral("My very long interview voice for the Thursday evening calls");
  ASSERT_TRUE(engine->saveVoice(name));
  // Host and page both get the panel's width of 320; the events processed next let the layout
  // settle before any geometry is read.
  host->resize(320, page->sizeHint().height());
  page->resize(320, page->sizeHint().height());
  QCoreApplication::processEvents();
  VoiceChip* chip = page->chip();
  ASSERT_EQ(chip->text(), name);
  EXPECT_EQ(chip->accessibleName(), "Voice, " + name);
  // One line, cut short with an ellipsis; the page keeps the panel's width
  // and its side margins.
  EXPECT_EQ(chip->height(), VoiceChip::kHeight);
  EXPECT_TRUE(chip->shownName().endsWith(QStringLiteral("…"))) << chip->shownName().toStdString();
  EXPECT_LE(page->minimumSizeHint().width(), 320);
  EXPECT_GE(chip->x(), 20);
  // QRect::right() is the last column inside the rectangle, so the + 1 gives the outer edge, which
  // may reach x = 300 at most.
  EXPECT_LE(chip->geometry().right() + 1, 320 - 20);
  // The width that has to fit: the shortened name, the gap, the chevron and a padding on both
  // sides.
  const double drawn = Typo::horizontalAdvance(Typo::bodyStrong(), chip->shownName());
  EXPECT_LE(drawn + VoiceChip::kSpacing + VoiceChip::kChevron + 2 * VoiceChip::kPadding, chip->width());

  // As drawn: no ink of the name or the chevron within the side paddings, at
  // each common scale in both themes (screenshots/ for a person to look at).
  for (const AppTheme theme : AppThemes::all) {
    const AppearanceName appearance = Theme::appearanceFor(theme);
    Appearance::set(host.get(), appearance);
    const QColor background = Theme::background().resolve(appearance);
    for (double scale : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << AppThemes::rawValue(theme).toStdString() << " at " << scale);
      // The image is in device pixels, rounded up: at 1.5 the width is 480. Setting its pixel
      // ratio lets the page still paint in its own 320-wide coordinates.
      QImage image(QSize(static_cast<int>(std::ceil(320 * scale)), static_cast<int>(std::ceil(page->height() * scale))),
                   QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(scale);
      image.fill(background);
      // Drawing the children alone leaves out the page's own window background, so the colour
      // filled in above is what the ink is measured against.
      page->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      QDir().mkpath(QStringLiteral("screenshots"));
      image.save(QStringLiteral("screenshots/main-long-name-%1-%2x.png").arg(AppThemes::rawValue(theme)).arg(scale));
      const QRect c = chip->geometry();
      // Device columns of the leftmost and rightmost ink. The scan goes left to right and leaves a
      // column at its first inked pixel, so `first` is set once and `last` ends on the final inked
      // column.
      int first = -1, last = -1;
      // Between the capsule's outline columns, across the text's rows.
      for (int x = static_cast<int>((c.left() + 3) * scale); x < (c.right() + 1 - 3) * scale; ++x)
        for (int y = static_cast<int>((c.top() + 8) * scale); y < (c.top() + 20) * scale; ++y) {
          const QColor p = image.pixelColor(x, y);
          // A pixel counts as ink when one channel differs from the background by more than 60, so
          // the capsule's faint fill and soft glyph edges do not count.
          if (std::max({std::abs(p.red() - background.red()), std::abs(p.green() - background.green()),
                        std::abs(p.blue() - background.blue())}) > 60) {
            if (first < 0) first = x;
            last = x;
            break;
          }
        }
      ASSERT_GE(first, 0);
      // Divided by the scale, the columns are back in page coordinates, with one unit of slack on
      // each side for antialiasing and rounding.
      EXPECT_GE(first / scale, c.left() + VoiceChip::kPadding - 1);
      EXPECT_LE((last + 1) / scale, c.right() + 1 - VoiceChip::kPadding + 1);
    }
  }
  // The loop forced an appearance on the host; this puts the application's own back for the rest
  // of the test.
  Appearance::set(host.get(), Appearance::application());

  // A short name is shown whole in a chip that hugs it.
  ASSERT_TRUE(engine->renameVoice(engine->savedVoices().front().id, QStringLiteral("Calm")));
  // The rename reaches the chip's size through the layout, so pending events run before its width
  // is compared with its hint.
  QCoreApplication::processEvents();
  EXPECT_EQ(chip->shownName(), QStringLiteral("Calm"));
  EXPECT_EQ(chip->width(), chip->sizeHint().width());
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
  // Stopping takes the trace off the page. From here the page is asked again after each start, and
  // `first` is no longer used.
  EXPECT_FALSE(page->pitchTrace());
  engine->setPreviewState(DriverState::installed, true);
  ASSERT_TRUE(page->pitchTrace());
  auto* fade = page->pitchTrace()->findChild<FadeInOnAppear*>();
  ASSERT_TRUE(fade);
  // The second start brings a trace with a fade of its own, which must already have been set going
  // by the time the page is back in the running state.
  EXPECT_TRUE(fade->shown());
  engine->setPreviewState(DriverState::installed, false);
}

}  // namespace
