// The voice setup page over the engine controller's setup: the introduction
// with the passage, the recording's live level and timer from a simulated
// microphone, the done button's threshold, screening progress, the result and
// failures, cancel from each phase, and the rules for entering and leaving.
// Test needs: plugin-bundle
#include "Controls.h"
#include "CoreAudio/AudioServer.h"
#include "Layout.h"
#include "PageScreenshots.h"
#include "PanelTestSupport.h"
#include "RecordingDoneButton.h"
#include "RecordingMeter.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceSetupPage.h"

#include <condition_variable>
#include <mutex>

namespace {

using panel_test::PanelFixture;
using Page = PanelNavigation::Page;
using Kind = VoiceSetupController::Phase::Kind;

TEST(RecordingMeterTest, FillAndTimer) {
  // The expected values fit a gain of 1.6 capped at a full bar: 0.5 gives 0.8, 0.625 just reaches
  // 1.0, and 0.9 would come to 1.44 without the cap.
  EXPECT_FLOAT_EQ(RecordingMeter::fill(0.5f), 0.8f);
  EXPECT_FLOAT_EQ(RecordingMeter::fill(0.625f), 1.0f);
  EXPECT_FLOAT_EQ(RecordingMeter::fill(0.9f), 1.0f);
  EXPECT_FLOAT_EQ(RecordingMeter::fill(0), 0);
  // NaN compares false with everything, so a plain clamp can let it through; the meter has to show
  // it as silence.
  EXPECT_FLOAT_EQ(RecordingMeter::fill(std::nanf("")), 0);
  EXPECT_EQ(RecordingMeter::timerText(0), QStringLiteral("0:00"));
  // The timer cuts to whole seconds and does not round: 7.9 still reads 0:07.
  EXPECT_EQ(RecordingMeter::timerText(7.9), QStringLiteral("0:07"));
  EXPECT_EQ(RecordingMeter::timerText(35.2), QStringLiteral("0:35"));
}

// A screening that reports what the test hands it and ends when told.
struct HeldScreening {
  // Guards the three fields below, which the test writes while the screening loop reads them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<VoiceSetup::Progress> reports;
  std::optional<VoiceSetup::Result> result;
  std::optional<std::string> error;

  // The returned function keeps a pointer to this object, so the object must outlive any screening
  // that runs it.
  VoiceSetupController::Screening screening() {
    return [this](std::vector<float>, const VoiceSetupController::Models&, const VoiceSetup::ProgressCallback& progress,
                  const VoiceSetup::CancelledQuery& cancelled) -> VoiceSetup::Result {
      // Counts the reports sent in this run alone; a second screening starts again from the first
      // report.
      size_t sent = 0;
      for (;;) {
        // The order of the checks matters: pending reports go out before an ending, and a result
        // wins over an error or a cancel. The progress callback runs with the lock held, so it
        // must not call update(), which would deadlock.
        std::unique_lock l(lock);
        while (sent < reports.size()) progress(reports[sent++]);
        if (result) return *result;
        if (error) throw NeuralError(*error);
        if (cancelled()) throw VoiceSetup::Cancelled();
        // A cancel does not signal the condition, so the short timeout is what gets cancelled()
        // asked again. A spurious wake does no harm, since each pass checks everything afresh.
        changed.wait_for(l, std::chrono::milliseconds(5));
      }
    };
  }
  template <typename F>
  void update(F f) {
    std::lock_guard l(lock);
    f();
    changed.notify_all();
  }
};

class VoiceSetupPageTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    // The audio server's clock ten times fast: a reading takes seconds.
    ASSERT_TRUE(hal::AudioServer::shared().setTestClock(10.0, 0));
    // From here a screening ends only when a test sets a result or an error, or cancels it.
    setup().setScreeningForTesting(held.screening());
    setup().models = [] { return VoiceSetupController::Models{}; };
    setup().onFinished = [](const VoiceSetup::Result&) {};
    nav.setPage(Page::voiceSetup);
    page = show(new VoiceSetupPage(*engine, nav));
  }
  void TearDown() override {
    // A screening that was given no ending loops until it is cancelled, as after an assertion that
    // stopped a test early.
    setup().cancel();
    // The audio server is shared by the whole process, so the fast clock would otherwise carry
    // over into later tests.
    hal::AudioServer::shared().setTestClock(1.0, 0);
    PanelFixture::TearDown();
  }
  VoiceSetupController& setup() { return engine->voiceSetup(); }
  // Looked up at each call and null when the content has no meter, so no pointer is kept across a
  // change of phase.
  RecordingMeter* meter() const { return page->content()->findChild<RecordingMeter*>(); }
  RecordingDoneButton* done() const { return page->content()->findChild<RecordingDoneButton*>(); }
  // Expects the introduction to be showing, with its start button enabled. The seconds are
  // recorded ones: at ten times the speed, 15 of them take about 1.5 seconds of real time. A
  // failed assertion leaves only this helper, and the calling test goes on.
  void recordUntil(double seconds) {
    QTest::mouseClick(page->primaryButton(), Qt::LeftButton);
    ASSERT_EQ(setup().phase().kind, Kind::recording);
    ASSERT_TRUE(pumpUntil([&] { return setup().recorder().seconds() >= seconds; }, 20000));
  }
  HeldScreening held;
  VoiceSetupPage* page = nullptr;
};

TEST_F(VoiceSetupPageTest, IntroductionRecordingScreeningAndResult) {
  // Counts UTF-8 bytes, not characters, so a typographic quote or dash in the passage counts as
  // three.
  EXPECT_EQ(VoiceSetupPage::passage().toUtf8().size(), 364);
  EXPECT_EQ(page->primaryButton()->text(), QStringLiteral("Start Reading"));
  EXPECT_EQ(page->caption()->text(),
            QStringLiteral("The recording stays in memory and is deleted as soon as your voices are chosen."));
  EXPECT_FALSE(page->failure());
  page_screenshots::shoot(page, QStringLiteral("voice-setup-introduction"));

  recordUntil(1);
  ASSERT_TRUE(meter() && done());
  EXPECT_EQ(done()->text(), QStringLiteral("Keep Reading…"));
  EXPECT_FALSE(done()->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return setup().recorder().level() > 0; }, 5000));  // the mic's tone
  EXPECT_EQ(meter()->timer(), RecordingMeter::timerText(setup().recorder().seconds()));
  page_screenshots::shoot(page, QStringLiteral("voice-setup-recording"));
  ASSERT_TRUE(pumpUntil([&] { return done()->isEnabled(); }, 20000));
  EXPECT_GE(setup().recorder().seconds(), 15.0);
  EXPECT_EQ(done()->text(), QStringLiteral("Done"));
  EXPECT_EQ(meter()->accessibleName(),
            QStringLiteral("Recording, %1 seconds").arg(int(setup().recorder().seconds())));
  QTest::mouseClick(done(), Qt::LeftButton);

  ASSERT_EQ(setup().phase().kind, Kind::screening);
  EXPECT_EQ(page->headline()->text(), QStringLiteral("Finding voices that hide you…"));
  // Both reports go out in one pass of the loop, so the test waits for the last one only. 12 of 60
  // makes the 0.2 checked below.
  held.update([&] { held.reports = {{0, 0}, {12, 60}}; });
  ASSERT_TRUE(pumpUntil([&] { return setup().phase().progress.done == 12; }, 5000));
  EXPECT_DOUBLE_EQ(*page->progressBar()->value(), 0.2);
  EXPECT_EQ(page->caption()->text(),
            QStringLiteral("Trying 12 of 60 voices on your recording. It takes about two minutes, and you can close "
                           "this panel meanwhile."));
  page_screenshots::shoot(page, QStringLiteral("voice-setup-screening"));
  // Leaving keeps the screening; coming back shows it.
  QTest::mouseClick(page->findChild<PageHeader*>(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), Page::voice);
  EXPECT_EQ(setup().phase().kind, Kind::screening);
  nav.setPage(Page::voiceSetup);
  EXPECT_EQ(setup().phase().kind, Kind::screening);

  VoiceSetup::Result result;
  result.voices.resize(3);
  // With 0.4 for all three voices, none counts as fully hiding the speaker, which leads to the
  // cautious headline instead of the success one.
  for (auto& v : result.voices) v.hide = 0.4f;
  held.update([&] { held.result = result; });
  ASSERT_TRUE(pumpUntil([&] { return setup().phase().kind == Kind::done; }, 5000));
  EXPECT_EQ(page->headline()->text(), QStringLiteral("No voice fully hides you"));
  EXPECT_EQ(page->headline()->color().dark(), Theme::caution().dark());
  EXPECT_TRUE(page->body()->text().startsWith(QStringLiteral("These 3 voices change how you sound the most")));
  page_screenshots::shoot(page, QStringLiteral("voice-setup-result"));
  QTest::mouseClick(page->primaryButton(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), Page::voice);
  EXPECT_EQ(setup().phase().kind, Kind::idle);
}

TEST_F(VoiceSetupPageTest, AScreeningWithNothingToTryDrawsAnEmptyBar) {
  const struct {
    qint64 done, total;
    double fraction;
  } cases[] = {{0, 0, 0.0}, {0, 40, 0.0}, {23, 40, 0.575}, {40, 40, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    // Sets the phase directly, with no screening behind it. The 0 of 0 case must give an empty
    // bar, where a bare division would give NaN; 23 of 40 gives 0.575.
    setup().setPreviewPhase(VoiceSetupController::Phase::screening({c.done, c.total}));
    QCoreApplication::processEvents();
    ASSERT_TRUE(page->progressBar());
    ASSERT_TRUE(page->progressBar()->value());
    EXPECT_DOUBLE_EQ(*page->progressBar()->value(), c.fraction);
  }
  setup().setPreviewPhase(VoiceSetupController::Phase::idle());
}

TEST_F(VoiceSetupPageTest, CancelFromEachPhaseAndLeavingDuringARecording) {
  recordUntil(0.5);
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(setup().phase().kind, Kind::idle);
  EXPECT_FALSE(setup().recorder().isRecording());
  EXPECT_EQ(page->primaryButton()->text(), QStringLiteral("Start Reading"));

  recordUntil(15);
  // click() does nothing on a disabled button, so reaching the screening also shows that 15
  // seconds were enough to enable it.
  done()->click();
  ASSERT_EQ(setup().phase().kind, Kind::screening);
  // No result or error was set, so only the cancel can end this screening.
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(setup().phase().kind, Kind::idle);

  // Back during a recording drops it and shows the voice page.
  recordUntil(0.5);
  page->leave();
  EXPECT_EQ(nav.page(), Page::voice);
  EXPECT_EQ(setup().phase().kind, Kind::idle);
  EXPECT_FALSE(setup().recorder().isRecording());
  // Any other way out drops it too.
  nav.setPage(Page::voiceSetup);
  recordUntil(0.5);
  // Goes through the navigation and not the page's leave(), so the recording must be dropped on
  // the page change itself.
  nav.setPage(Page::main);
  EXPECT_EQ(setup().phase().kind, Kind::idle);
}

TEST_F(VoiceSetupPageTest, FailuresShowAboveTheStartButtonUntilTheNextVisit) {
  recordUntil(1);
  // At one second the button is still disabled and would ignore the click. Enabling it by hand
  // gets the short recording to the controller's own length check.
  done()->setEnabled(true);
  done()->click();  // too short
  ASSERT_EQ(setup().phase().kind, Kind::failed);
  ASSERT_TRUE(page->failure());
  EXPECT_EQ(page->failure()->text(), QStringLiteral("That was a bit short. Read the whole text, about 20 seconds."));
  EXPECT_EQ(page->failure()->color().dark(), Theme::caution().dark());
  page_screenshots::shoot(page, QStringLiteral("voice-setup-failure"));
  nav.setPage(Page::voice);
  EXPECT_EQ(setup().phase().kind, Kind::failed);  // left as it was
  nav.setPage(Page::voiceSetup);
  // Unlike a recording, a failure survives leaving the page; it is cleared on the way back in.
  EXPECT_EQ(setup().phase().kind, Kind::idle);
  EXPECT_FALSE(page->failure());

  // During a call the setup cannot start.
  engine->setPreviewState(DriverState::installed, true);
  // The second argument of setPreviewState puts the engine in a call. The test turns no event loop
  // before checking, so the page has to follow at once.
  EXPECT_FALSE(page->primaryButton()->isEnabled());
  EXPECT_EQ(page->caption()->text(), QStringLiteral("Available after your call."));
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_TRUE(page->primaryButton()->isEnabled());
}

}  // namespace
