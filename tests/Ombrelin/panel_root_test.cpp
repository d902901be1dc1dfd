// The panel's navigation state and its root view: the first-run gate, the
// error and notice line, the page stack that keeps hidden pages alive but
// quiet, and the height the root reports to the panel window.
// Test needs: plugin-bundle
#include <QSignalSpy>
#include <QTimer>

#include "Buttons.h"
#include "ConfirmStrip.h"
#include "ErrorLine.h"
#include "MainPage.h"
#include "MenuBarPanel.h"
#include "Onboarding.h"
#include "PanelTestSupport.h"
#include "SetupPage.h"
#include "TextLabel.h"
#include "Theme.h"
#include "Updates.h"

namespace {

using panel_test::PanelFixture;
using Page = PanelNavigation::Page;
using Confirmation = PanelNavigation::Confirmation;
using VoiceEditing = PanelNavigation::VoiceEditing;
using Gate = MenuBarPanel::Gate;

// setPage announces the page on each call, even when it is already the current one, but it drops
// an open confirmation or voice edit only if the value differs. The first setPage(main) keeps both
// because navigation starts on main, and the move to settings clears both.
TEST(PanelNavigationTest, OnlyARealPageChangeClosesTheTransientStrips) {
  PanelNavigation nav;
  nav.setConfirming(Confirmation::bypass());
  nav.setEditingVoice(VoiceEditing::rename(QStringLiteral("A")));
  QSignalSpy pages(&nav, &PanelNavigation::pageChanged);
  nav.setPage(Page::main);
  EXPECT_EQ(pages.count(), 1);  // observers hear the same value too
  EXPECT_EQ(nav.confirming(), Confirmation::bypass());
  EXPECT_EQ(nav.editingVoice(), VoiceEditing::rename(QStringLiteral("A")));
  nav.setPage(Page::settings);
  EXPECT_FALSE(nav.confirming());
  EXPECT_FALSE(nav.editingVoice());
}

// dismissTransient returns true only if something was open, and it signals only for the state it
// actually clears.
TEST(PanelNavigationTest, DismissTransientReportsWhatWasOpenAndPublishesNothingWhenIdle) {
  PanelNavigation nav;
  QSignalSpy confirming(&nav, &PanelNavigation::confirmingChanged);
  QSignalSpy editing(&nav, &PanelNavigation::editingVoiceChanged);
  EXPECT_FALSE(nav.dismissTransient());
  EXPECT_EQ(confirming.count() + editing.count(), 0);
  nav.setEditingVoice(VoiceEditing::saveNew());
  EXPECT_TRUE(nav.dismissTransient());
  EXPECT_EQ(confirming.count(), 0);
  // One signal comes from setEditingVoice and one from dismissTransient clearing it. No
  // confirmation was ever set, so that spy stays at 0.
  EXPECT_EQ(editing.count(), 2);
  // Equality takes in the string a confirmation carries, so two of the same kind for different
  // strings count as different.
  EXPECT_NE(Confirmation::monitorAsk(QStringLiteral("a")), Confirmation::monitorAsk(QStringLiteral("b")));
}

TEST(ConfirmStripTest, RunsOnlyTheActionsItIsGiven) {
  for (const bool withCancel : {true, false}) {
    int confirmed = 0, cancelled = 0;
    // The cancel action is optional as a whole: left empty, the strip builds no cancel button and
    // cancelButton() is null.
    std::optional<std::function<void()>> cancel;
    if (withCancel) cancel = [&] { ++cancelled; };
    ConfirmStrip strip(QStringLiteral("Turn bypass on?"), Theme::caution(), QStringLiteral("Turn On"), Theme::signal(),
                       [&] { ++confirmed; }, cancel);
    EXPECT_EQ(strip.message()->text(), QStringLiteral("Turn bypass on?"));
    EXPECT_EQ(strip.confirmButton()->text(), QStringLiteral("Turn On"));
    // This has to stop the test on a mismatch, since the click below uses the pointer when
    // withCancel is true.
    ASSERT_EQ(strip.cancelButton() != nullptr, withCancel);
    QTest::mouseClick(strip.confirmButton(), Qt::LeftButton);
    if (withCancel) QTest::mouseClick(strip.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(cancelled, withCancel ? 1 : 0);
  }
}

class PanelRootTest : public PanelFixture {
 protected:
  // Builds the panel on first use, so a test can put the engine into its starting state first.
  // Later calls return the same widget, which is how tests see it react to changes.
  MenuBarPanel* root() {
    if (!root_) root_ = show(new MenuBarPanel(*engine, nav, *themes, updates));
    return root_;
  }
  Updates updates{nullptr, false};
  MenuBarPanel* root_ = nullptr;
};

TEST_F(PanelRootTest, GateFollowsOnboardingAndThePlugInState) {
  struct Case {
    bool onboardingDone;
    DriverState driver;
    Gate gate;
  } cases[] = {
      {false, DriverState::installed, Gate::onboarding}, {false, DriverState::notInstalled, Gate::onboarding},
      {true, DriverState::notInstalled, Gate::setup},    {true, DriverState::outdated, Gate::setup},
      {true, DriverState::installed, Gate::pages},       {true, DriverState::unavailable, Gate::pages},
  };
  // gateFor needs only the engine, so the table is checked before a panel exists. Unfinished
  // onboarding wins over any driver state listed here, and an unavailable driver leads to the
  // pages, not to the setup.
  for (const Case& c : cases) {
    engine->setOnboardingDone(c.onboardingDone);
    engine->setPreviewState(c.driver, false);
    EXPECT_EQ(MenuBarPanel::gateFor(*engine), c.gate) << int(c.driver);
  }
  // The shown content moves along with the values.
  engine->setOnboardingDone(false);
  engine->setPreviewState(DriverState::notInstalled, false);
  MenuBarPanel* r = root();
  EXPECT_TRUE(qobject_cast<OnboardingView*>(r->gateContent()));
  engine->setOnboardingDone(true);
  // The driver is still notInstalled from above, so finishing the onboarding leads to the setup
  // page and not straight to the pages.
  EXPECT_TRUE(qobject_cast<SetupPage*>(r->gateContent()));
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_EQ(r->gate(), Gate::pages);
  ASSERT_TRUE(r->page(Page::main));
  EXPECT_TRUE(r->page(Page::main)->isVisible());
  // Kept to compare addresses later: a page rebuilt after the detour through the setup gate would
  // lose whatever state it held.
  QWidget* mainPage = r->page(Page::main);
  engine->setPreviewState(DriverState::outdated, false);
  EXPECT_TRUE(qobject_cast<SetupPage*>(r->gateContent()));
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_EQ(r->page(Page::main), mainPage);  // the pages were kept meanwhile
}

// Both messages are set before the panel is built, and one line serves them in turn: dismissing
// the error clears only the error and uncovers the notice, and dismissing that leaves errorLine()
// null. That is why the line is fetched again after each click.
TEST_F(PanelRootTest, ErrorComesBeforeNoticeAndEachDismissesItself) {
  engine->setOnboardingDone(true);
  engine->setPreviewState(DriverState::installed, false);
  engine->setNotice(QStringLiteral("Recovered after a crash."));
  engine->setErrorMessage(QStringLiteral("The microphone could not start."));
  MenuBarPanel* r = root();
  ASSERT_TRUE(r->errorLine());
  EXPECT_EQ(r->errorLine()->message()->text(), QStringLiteral("The microphone could not start."));
  EXPECT_EQ(r->errorLine()->message()->color().dark(), Theme::caution().dark());
  QTest::mouseClick(r->errorLine()->dismissButton(), Qt::LeftButton);
  EXPECT_FALSE(engine->errorMessage());
  ASSERT_TRUE(r->errorLine());
  EXPECT_EQ(r->errorLine()->message()->text(), QStringLiteral("Recovered after a crash."));
  EXPECT_EQ(r->errorLine()->message()->color().dark(), Theme::text2().dark());
  QTest::mouseClick(r->errorLine()->dismissButton(), Qt::LeftButton);
  EXPECT_FALSE(engine->notice());
  EXPECT_FALSE(r->errorLine());
  // The line shows under the onboarding too.
  engine->setOnboardingDone(false);
  engine->setNotice(QStringLiteral("Hello"));
  EXPECT_TRUE(r->errorLine() && r->errorLine()->isVisible());
}

TEST_F(PanelRootTest, HiddenPagesStayAliveTakeNoSpaceAndKeepTheirKeysQuiet) {
  engine->setOnboardingDone(true);
  engine->setPreviewState(DriverState::installed, false);
  MenuBarPanel* r = root();
  // The spy is attached once the panel is up, so it counts only height changes from the page
  // switches below.
  QSignalSpy heights(r, &MenuBarPanel::contentHeightChanged);
  auto* mainPage = static_cast<MainPage*>(r->page(Page::main));
  const int mainHeight = r->contentHeight();
  // Ctrl+, opens the settings from the main page.
  press(r, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(nav.page(), Page::settings);
  QCoreApplication::processEvents();
  EXPECT_FALSE(mainPage->isVisible());
  EXPECT_FALSE(mainPage->isEnabled());
  EXPECT_TRUE(r->page(Page::settings)->isVisible());
  EXPECT_NE(r->contentHeight(), mainHeight);
  ASSERT_GE(heights.count(), 1);
  // Several heights may be reported during one switch; what must hold is that the last one
  // announced equals contentHeight().
  EXPECT_EQ(heights.last().at(0).toDouble(), r->contentHeight());
  // The main page's Space and Ctrl+R act only while it shows.
  const VoiceParams voice = engine->voice();
  // The keys go to the root, not to the hidden page, so this checks that the root's key handling
  // does not reach a page that is out of view.
  press(r, Qt::Key_Space);
  press(r, Qt::Key_R, Qt::ControlModifier);
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->voice(), voice);
  // Back (Ctrl+[) returns to the very same main page.
  press(r, Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(nav.page(), Page::main);
  EXPECT_EQ(r->page(Page::main), mainPage);
  EXPECT_TRUE(mainPage->isVisible() && mainPage->isEnabled());
  EXPECT_EQ(r->contentHeight(), mainHeight);
  // The same key now changes the voice, which shows that the unchanged voice above came from the
  // page being hidden and not from a dead shortcut.
  press(r, Qt::Key_R, Qt::ControlModifier);
  EXPECT_NE(engine->voice(), voice);
}

// The key press is queued with a zero timer because quitting only works on a loop that is already
// running: exec() starts first, then the timer delivers Ctrl+Q from inside it.
TEST_F(PanelRootTest, CtrlQQuitsFromEveryGate) {
  MenuBarPanel* r = root();
  QSignalSpy quits(qApp, &QCoreApplication::aboutToQuit);
  for (const bool done : {false, true}) {
    engine->setOnboardingDone(done);
    // A quit ends the running main loop; a stuck one ends with 1.
    QTimer::singleShot(0, r, [r] {
      // A quit closes every window first, the panel's too.
      r->window()->show();
      // The shortcut is matched against the active window, and the quit of the first round has
      // closed this one, so each round shows and activates it again before sending the key.
      QApplication::setActiveWindow(r->window());
      QTest::keyClick(r->window(), Qt::Key_Q, Qt::ControlModifier);
    });
    QTimer::singleShot(3000, qApp, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0) << done;
  }
  // aboutToQuit is emitted once for each exec() that ends, and the loop above runs it twice.
  EXPECT_EQ(quits.count(), 2);
}

}  // namespace
