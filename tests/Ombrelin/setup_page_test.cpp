// The plug-in setup page: its wording for a first installation and an
// update, with and without a call using a microphone, the inline
// confirmation, and the installation through the controller.
// Test needs: plugin-bundle
#include <QProcess>

#include "AppResources.h"
#include "Buttons.h"
#include "PanelTestSupport.h"
#include "SetupPage.h"
#include "StandInPkexec.h"
#include "TextLabel.h"
#include "Theme.h"

namespace {

using panel_test::PanelFixture;

// The warning is built from two inputs: the call flag picks the wording and the action ends the
// clause after "while". With a call, a lead about the microphone in use replaces the closing
// "Don’t do this" sentence, so the two never appear together in these cases.
TEST(AudioRestartWarningTest, Wording) {
  struct Case {
    bool call;
    const char* action;
    const char* text;
  } cases[] = {
      {false, "the microphone installs",
       "Sound stops in every app for a few seconds while the microphone installs. Don’t do this during a call or "
       "recording."},
      {false, "the microphone updates",
       "Sound stops in every app for a few seconds while the microphone updates. Don’t do this during a call or "
       "recording."},
      {true, "Ombrelin is removed",
       "An app is using a microphone right now. If you’re in a call, finish it first. Sound stops in every app for a "
       "few seconds while Ombrelin is removed."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(audioRestartWarning(c.call, QString::fromUtf8(c.action)), QString::fromUtf8(c.text));
}

class SetupPageTest : public PanelFixture {
 protected:
  // Builds the page on first use and then returns the same one, so later rows of a table test
  // check that an existing page follows the engine's new state. Set the state the page should open
  // with before the first call.
  SetupPage* page() {
    if (!page_) page_ = show(new SetupPage(*engine, nav));
    return page_;
  }
  SetupPage* page_ = nullptr;
};

TEST_F(SetupPageTest, WordingByStateAndCall) {
  struct Case {
    DriverState driver;
    bool call;
    // The action is not looked up on the page by itself; it is the fragment handed to
    // audioRestartWarning to build the expected warning. In the last row the button says "Update"
    // but the confirmation says "Install Anyway": a call overrides the update wording there.
    const char *title, *button, *confirm, *action;
  } cases[] = {
      {DriverState::notInstalled, false, "A private microphone", "Install", "Install Now", "the microphone installs"},
      {DriverState::outdated, false, "Update your microphone", "Update", "Update Now", "the microphone updates"},
      {DriverState::notInstalled, true, "A private microphone", "Install", "Install Anyway", "the microphone installs"},
      {DriverState::outdated, true, "Update your microphone", "Update", "Install Anyway", "the microphone updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirm);
    engine->setPreviewState(c.driver, false);
    // Declared outside the if block so that the client keeps listening through the press and ends
    // only at the reset below.
    std::unique_ptr<ListeningClient> call;
    if (c.call) {
      call = std::make_unique<ListeningClient>("test.mic");
      ASSERT_TRUE(call->start());
      // The engine must have noticed the client before the press, or the page would sample "no
      // call" and show the calm wording.
      ASSERT_TRUE(pumpUntil([&] { return engine->anotherAppIsRecording(); }, 3000));
    }
    SetupPage* p = page();
    EXPECT_EQ(p->title()->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(p->installButton()->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(p->caption()->text(), QStringLiteral("Asks for your password once. Nothing leaves your Mac."));
    QTest::mouseClick(p->installButton(), Qt::LeftButton);
    ASSERT_TRUE(nav.isConfirming(PanelNavigation::Confirmation::Kind::install));
    // Fatal on null, because the button is dereferenced below.
    ASSERT_TRUE(p->confirmButton());
    EXPECT_FALSE(p->installButton()->isVisible());
    EXPECT_EQ(p->confirmButton()->text(), QString::fromUtf8(c.confirm));
    EXPECT_EQ(p->warning()->text(), audioRestartWarning(c.call, QString::fromUtf8(c.action)));
    EXPECT_EQ(p->warning()->color().dark(), (c.call ? Theme::caution() : Theme::text2()).dark());
    // The call was sampled at the press: its end changes nothing now.
    call.reset();
    // Gives the event loop 50 ms in which a page that wrongly tracked the call live would change
    // its label.
    pump(50);
    EXPECT_EQ(p->confirmButton()->text(), QString::fromUtf8(c.confirm));
    QTest::mouseClick(p->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(nav.confirming());
    EXPECT_TRUE(p->installButton()->isVisible());
    // Lets the engine see the client go before the next row; otherwise a leftover "recording"
    // state could satisfy that row's wait before its own client is noticed.
    pumpUntil([&] { return !engine->anotherAppIsRecording(); }, 3000);
  }
  // Another page's confirmation leaves the normal block.
  nav.setConfirming(PanelNavigation::Confirmation::uninstall());
  // The confirmation lives in the shared navigation, so the page must check its kind, not merely
  // that one is open.
  EXPECT_TRUE(page()->installButton()->isVisible());
}

TEST_F(SetupPageTest, ReturnTwiceInstallsThroughTheControllerAndTheButtonWaits) {
  // A copy of the plug-in to install, and an administrator prompt that
  // answers only when the test lets it.
  QTemporaryDir resources;
  // A real copy: the installer refuses links in what it installs.
  ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), QStringLiteral(OMBRELIN_PLUGIN_BUNDLE),
                                                     resources.filePath("OmbrelinMic.driver")}),
            0);
  AppResources::setFolderOverride(resources.path());
  StandInPkexec pkexec(resources.path());
  pkexec.setAnswer(StandInPkexec::Answer::dismiss);
  // Held before the install starts, so the checks on the waiting button run while the prompt is
  // still unanswered.
  pkexec.hold();
  engine->setPreviewState(DriverState::notInstalled, false);
  SetupPage* p = page();
  press(p, Qt::Key_Return);
  ASSERT_TRUE(nav.isConfirming(PanelNavigation::Confirmation::Kind::install));
  // The first Return opened the confirmation; this one accepts it, which closes it and starts the
  // install.
  press(p, Qt::Key_Return);
  EXPECT_FALSE(nav.confirming());
  EXPECT_TRUE(engine->installing());
  EXPECT_FALSE(p->installButton()->isEnabled());
  EXPECT_EQ(p->installButton()->text().trimmed(), QStringLiteral("Installing…"));
  EXPECT_TRUE(p->spinner()->isVisible());
  // A third Return during the install must neither reopen the confirmation nor ask for the
  // password again; the call count after the install ends proves the latter.
  press(p, Qt::Key_Return);
  EXPECT_FALSE(nav.confirming());
  ASSERT_TRUE(pumpUntil([&] { return pkexec.calls() == 1; }, 5000));
  pkexec.release();
  // A dismissed prompt changes nothing: back to the idle page, no error.
  ASSERT_TRUE(pumpUntil([&] { return !engine->installing(); }, 10000));
  EXPECT_EQ(pkexec.calls(), 1);
  EXPECT_TRUE(p->installButton()->isEnabled());
  EXPECT_EQ(p->installButton()->text(), QStringLiteral("Install"));
  EXPECT_FALSE(engine->errorMessage());
  // The override is static and outlasts this test's objects, so it is cleared before the temporary
  // folder it points to is deleted.
  AppResources::setFolderOverride(std::nullopt);
}

}  // namespace
