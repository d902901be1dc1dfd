// The first-run introduction: its three pages and their keys, the demo
// talker, the glyph that changes voice every 1.6 s (and not under Reduce
// Motion), and finishing or skipping.
#include <QGraphicsOpacityEffect>
#include <QSignalSpy>

#include "Onboarding.h"
#include "PanelTestSupport.h"
#include "TextLabel.h"

namespace {

using panel_test::PanelFixture;

class OnboardingTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    engine->setPreviewState(DriverState::notInstalled, false);
  }
  OnboardingView* view() {
    if (!view_) view_ = show(new OnboardingView(*engine, nav));
    return view_;
  }
  double skipOpacity() {
    return static_cast<QGraphicsOpacityEffect*>(view()->skipButton()->graphicsEffect())->opacity();
  }
  OnboardingView* view_ = nullptr;
};

TEST_F(OnboardingTest, PagesKeysAndButtons) {
  struct Case {
    int index;  // set from outside
    const char* title;
    const char* button;
    bool skip;
    int left;  // where the left arrow goes
  } cases[] = {
      {0, "A voice that isn’t yours", "Continue", true, 0},
      {1, "Works in any call app", "Continue", true, 0},
      {2, "Voices matched to you", "Set Up Microphone", false, 1},
      {7, "Voices matched to you", "Set Up Microphone", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    nav.setOnboardingPage(c.index);
    EXPECT_EQ(view()->title()->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(view()->primaryButton()->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(view()->skipButton()->isEnabled(), c.skip);
    EXPECT_EQ(skipOpacity(), c.skip ? 1.0 : 0.0);
    EXPECT_EQ(view()->dots()->accessibleName(), QStringLiteral("Page %1 of 3").arg(std::min(c.index, 2) + 1));
    press(view(), Qt::Key_Left);
    EXPECT_EQ(nav.onboardingPage(), c.left);
  }
  // The right arrow walks forward and never finishes; Return does.
  nav.setOnboardingPage(0);
  for (int i = 0; i < 4; ++i) press(view(), Qt::Key_Right);
  EXPECT_EQ(nav.onboardingPage(), 2);
  EXPECT_FALSE(engine->onboardingDone());
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_EQ(view()->primaryButton()->text(), "Get Started");
  press(view(), Qt::Key_Return);
  EXPECT_TRUE(engine->onboardingDone());
  EXPECT_TRUE(defaults->boolForKey(QStringLiteral("onboardingDone")));
  EXPECT_EQ(nav.onboardingPage(), 2);
}

TEST_F(OnboardingTest, ContinueWalksTheIntroductionAndSkipFinishesIt) {
  QTest::mouseClick(view()->primaryButton(), Qt::LeftButton);
  EXPECT_EQ(nav.onboardingPage(), 1);
  QTest::mouseClick(view()->skipButton(), Qt::LeftButton);
  EXPECT_TRUE(engine->onboardingDone());
  EXPECT_TRUE(defaults->boolForKey(QStringLiteral("onboardingDone")));
}

TEST(DemoVoiceTest, StartsWithFullHistoriesAndTalksInStretches) {
  DemoVoice demo;
  EXPECT_NEAR(demo.t(), 6.0, 1e-9);
  ASSERT_EQ(demo.meters().inHistory().size(), 180);
  EXPECT_EQ(demo.meters().bands().size(), LiveMeters::kBandCount);
  int voiced = 0;
  for (float hz : demo.meters().inHistory()) voiced += hz > 0;
  EXPECT_GT(voiced, 60);
  EXPECT_LT(voiced, 180);  // pauses too
  for (float hz : demo.meters().outHistory())
    if (hz > 0) {
      EXPECT_NEAR(hz, 151, 151 * 0.08);
    }
  // The idle meters are never fed.
  for (float hz : demo.idle().inHistory()) EXPECT_EQ(hz, 0);
  // One timer however often it starts.
  demo.start();
  demo.start();
  EXPECT_EQ(demo.findChildren<PacedTimer*>().size(), 1);
  demo.stop();
  EXPECT_FALSE(demo.running());
}

TEST_F(OnboardingTest, DemoRunsOnlyWhileTheViewShows) {
  OnboardingView* v = view();
  EXPECT_TRUE(v->demo().running());
  v->hide();
  EXPECT_FALSE(v->demo().running());
  v->show();
  v->show();
  EXPECT_TRUE(v->demo().running());
  EXPECT_EQ(v->demo().findChildren<PacedTimer*>().size(), 1);
  const double t = v->demo().t();
  // A few ticks, however late a busy machine lets the timer fire.
  EXPECT_TRUE(QTest::qWaitFor([&] { return v->demo().t() > t + 0.1; }, 20000));
}

TEST_F(OnboardingTest, GlyphChangesVoiceEvery1600msUnlessReduceMotion) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    Motion::setReduceMotion(reduce);
    nav.setOnboardingPage(1);
    OnboardingView* v = view();
    nav.setOnboardingPage(0);  // a fresh picture, from the mark again
    auto* morphing = v->visual()->findChild<MorphingGlyph*>();
    ASSERT_TRUE(morphing);
    EXPECT_EQ(morphing->glyph()->voice(), VoiceParams::brandMark());
    EXPECT_EQ(morphing->changing(), !reduce);
    if (reduce) {
      QTest::qWait(MorphingGlyph::kIntervalMs + 300);  // long enough for a change that must not come
      EXPECT_EQ(morphing->glyph()->voice(), VoiceParams::brandMark());
    } else {
      EXPECT_TRUE(QTest::qWaitFor([&] { return morphing->glyph()->voice() != VoiceParams::brandMark(); }, 20000));
    }
  }
  Motion::setReduceMotion(false);
}

}  // namespace
