// The about page: its values from the bundle's information dictionary (the
// build's own and an empty one), copying the version, the feedback e-mail as
// the mail application receives it, the uninstall row with its inline
// confirmation, and a screenshot in both themes (screenshots/).
// Test needs: plugin-bundle app-bundle
#include <QClipboard>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QLayout>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "AboutPage.h"
#include "AppResources.h"
#include "Buttons.h"
#include "ConfirmStrip.h"
#include "ErrorLine.h"
#include "Foundation/Bundle.h"
#include "Layout.h"
#include "MenuBarPanel.h"
#include "PanelTestSupport.h"
#include "SetupPage.h"
#include "StandInPkexec.h"
#include "TextLabel.h"
#include "Theme.h"
#include "Updates.h"

namespace {

using panel_test::PanelFixture;

// Catches the addresses handed to the system instead of a mail application.
class MailCatcher : public QObject {
  Q_OBJECT
 public:
  // Addresses in the order they arrived. The size check relies on this to show that one click
  // sends exactly one mail.
  QList<QUrl> urls;
 public slots:
  // Qt calls this by the name given to setUrlHandler ("open") through the meta-object, so it has
  // to stay a slot taking a single QUrl. Renaming it compiles but breaks the delivery.
  void open(const QUrl& url) { urls.append(url); }
};

// Fixture for the page on a chosen bundle. A test sets the bundle first and calls page()
// afterwards, because the page is built once per test and later calls return that same widget.
class AboutPageTest : public PanelFixture {
 protected:
  // The order matters: the host goes while the test's bundle is still in force, then the override
  // is lifted so the next test starts without it, and the base fixture is taken down last.
  void TearDown() override {
    host.reset();
    Bundle::setMainOverride(std::nullopt);
    PanelFixture::TearDown();
  }
  // Builds the page on the first call, so state set on the engine before that call is there at
  // construction and state set afterwards reaches a page that already exists.
  AboutPage* page() {
    if (!page_) page_ = show(new AboutPage(*engine, nav));
    return page_;
  }
  // A bundle whose information dictionary holds these entries.
  void useBundle(const QByteArray& entries) {
    // QFile creates no folders, so the path has to exist before the file is opened. Opening with
    // WriteOnly truncates, which lets a test call this repeatedly and see just the latest entries.
    QDir().mkpath(bundle_.filePath("Test.app/Contents"));
    QFile info(bundle_.filePath("Test.app/Contents/Info.plist"));
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
    Bundle::setMainOverride(bundle_.filePath("Test.app"));
  }
  // One holding nothing this page reads.
  void useEmptyBundle() {
    // Both entries are present but unusable: the author is empty, which leaves out its row, and
    // the build number is an integer instead of text, which shows as a dash. The short version is
    // absent altogether.
    useBundle("<key>OmbrelinAuthor</key><string></string><key>CFBundleVersion</key><integer>7</integer>");
  }
  // Saves one picture per theme, named after the state, such as about-default-… for "default". It
  // works on page_ directly, so page() must have been called before.
  void shoot(const QString& state) {
    QDir().mkpath(QStringLiteral("screenshots"));
    pump(300);  // strips fade in
    // The height is asked of the layout for the fixed width of 320, because an open confirmation
    // strip makes the page taller. Host and page get the same size so that nothing is cut off.
    const int height = page_->layout()->totalHeightForWidth(320);
    host->resize(320, height);
    page_->resize(320, height);
    for (const AppTheme theme : AppThemes::all) {
      Appearance::set(host.get(), Theme::appearanceFor(theme));
      // Twice the pixels with a device pixel ratio of 2 keeps the drawing coordinates logical: a
      // page 400 high gives a picture of 640 by 800 pixels.
      QImage shot(host->size() * 2, QImage::Format_ARGB32_Premultiplied);
      shot.setDevicePixelRatio(2);
      // DrawChildren alone leaves out the host's own background, so the image is filled with the
      // theme's colour beforehand.
      shot.fill(Theme::background().resolve(Theme::appearanceFor(theme)));
      host->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
      EXPECT_TRUE(shot.save(QStringLiteral("screenshots/about-%1-%2.png").arg(state, AppThemes::rawValue(theme))));
    }
  }

  // Holds Test.app and is deleted with the fixture, so each test writes its own dictionary.
  QTemporaryDir bundle_;
  // Null until page() is first called. The fixture never deletes it itself.
  AboutPage* page_ = nullptr;
};

TEST_F(AboutPageTest, ValuesOfTheBuildsInformationDictionary) {
  // Has to come before page(), which builds the widget that shows these values.
  Bundle::setMainOverride(QStringLiteral(OMBRELIN_APP_BUNDLE_DIR));
  AboutPage* p = page();
  EXPECT_EQ(p->versionButton()->text(), QStringLiteral("Version 1.0 (1)"));
  EXPECT_EQ(p->versionButton()->toolTip(), QStringLiteral("Copy version"));
  ASSERT_TRUE(p->authorRow());
  EXPECT_TRUE(p->authorRow()->isVisible());
  ASSERT_TRUE(p->feedbackRow());
  EXPECT_EQ(p->privacyLine()->text(),
            QStringLiteral("Your voice is processed on this Mac and is never recorded or uploaded."));
  const QString year = QString::number(QDate::currentDate().year());
  EXPECT_EQ(p->datedLine()->text(), QStringLiteral("© ") + year + QStringLiteral(" The Ombrelin developers"));
  EXPECT_EQ(p->uninstallLabel()->text(), QStringLiteral("Uninstall Ombrelin…"));
  shoot(QStringLiteral("default"));

  // The mail the system receives, as the mail application decodes it.
  MailCatcher mail;
  // While this handler is set, Qt passes mailto addresses to the catcher and not to the desktop.
  // It is removed right after the click, since the catcher is a local object and the handler is
  // global.
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &mail, "open");
  // Changed after the page was built: the body checked below must say "Efficient", so the mail has
  // to follow the engine's current state and not the one at construction.
  engine->setVoiceEngine(ScramblerEngine::VoiceEngineMode::efficient);
  QTest::mouseClick(p->feedbackRow(), Qt::LeftButton);
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
  ASSERT_EQ(mail.urls.size(), 1);
  const QUrl url = mail.urls.front();
  EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
  // A mailto address has no host part, so the recipient is found in the path.
  EXPECT_EQ(url.path(), QStringLiteral("hello@ombrelin.org"));
  const QUrlQuery query(url);
  // Full decoding turns the escaped line breaks and blanks back into plain text. The items keep
  // their order in the address, so the subject is expected first and the body second.
  const auto items = query.queryItems(QUrl::FullyDecoded);
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0], (std::pair<QString, QString>("subject", "Ombrelin feedback (1.0)")));
  EXPECT_EQ(items[1].first, QStringLiteral("body"));
  EXPECT_EQ(items[1].second,
            QStringLiteral("What happened, or what would you like?\n\n\nWhat did you expect instead?\n\n\n---\n"
                           "Ombrelin 1.0 (1), ") +
                QSysInfo::prettyProductName() + ", " + QSysInfo::currentCpuArchitecture() +
                QStringLiteral("\nVoice engine: Efficient · Microphone: other · Voice setup: not done"));
  // No raw line break or blank survives into the address itself.
  const QByteArray encoded = url.toEncoded();
  EXPECT_FALSE(encoded.contains('\n'));
  EXPECT_FALSE(encoded.contains(' '));
}

// Uses the whole panel instead of the page alone, because the error line belongs to the panel: the
// page's failure has to travel through the engine's error message to get there.
TEST_F(AboutPageTest, WithoutAMailAppTheAddressIsCopiedAndTheErrorLineSaysSo) {
  Bundle::setMainOverride(QStringLiteral(OMBRELIN_APP_BUNDLE_DIR));
  engine->setOnboardingDone(true);
  engine->setPreviewState(DriverState::installed, false);
  Updates updates{nullptr, false};
  MenuBarPanel* panel = show(new MenuBarPanel(*engine, nav, *themes, updates));
  nav.setPage(PanelNavigation::Page::about);
  auto* about = qobject_cast<AboutPage*>(panel->page(PanelNavigation::Page::about));
  ASSERT_TRUE(about);
  ASSERT_TRUE(about->feedbackRow());
  QList<QUrl> offered;
  // The opener is static and this one captures a local list, so it is cleared again straight after
  // the click. Its answer of false is what leads to the copied address.
  AboutPage::setUrlOpener([&](const QUrl& url) {
    offered.append(url);
    return false;  // as the desktop answers when no application takes mailto:
  });
  // A known other text, so that finding the address afterwards proves that the click put it there.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  QTest::mouseClick(about->feedbackRow(), Qt::LeftButton);
  AboutPage::setUrlOpener({});
  ASSERT_EQ(offered.size(), 1);
  EXPECT_EQ(offered.front(), about->feedbackURL());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello@ombrelin.org"));
  const QString sentence = QStringLiteral("No mail app is set up, so the address hello@ombrelin.org was copied.");
  EXPECT_EQ(engine->errorMessage(), sentence);
  ASSERT_TRUE(panel->errorLine());
  EXPECT_EQ(panel->errorLine()->message()->text(), sentence);
  // The panel with the line, at each common scale in both themes.
  pump(300);  // the line fades in
  QDir().mkpath(QStringLiteral("screenshots"));
  for (const AppTheme theme : AppThemes::all) {
    themes->setTheme(theme);
    // The height is read again for each theme, after the theme is set, and includes the error line
    // that is showing.
    host->resize(320, panel->contentHeight());
    panel->resize(320, panel->contentHeight());
    for (double scale : {1.0, 1.5, 2.0}) {
      // Rounded up so that a fractional scale loses no edge: a height of 401 at 1.5 is 601.5 and
      // becomes 602 pixels.
      QImage shot(QSize(static_cast<int>(std::ceil(320 * scale)), static_cast<int>(std::ceil(panel->height() * scale))),
                  QImage::Format_ARGB32_Premultiplied);
      shot.setDevicePixelRatio(scale);
      shot.fill(Theme::background().resolve(Theme::appearanceFor(theme)));
      panel->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
      EXPECT_TRUE(shot.save(
          QStringLiteral("screenshots/about-no-mail-app-%1-%2x.png").arg(AppThemes::rawValue(theme)).arg(scale)));
    }
  }

  // A desktop that takes the mail leaves the clipboard and the line alone.
  QTest::mouseClick(panel->errorLine()->dismissButton(), Qt::LeftButton);
  // The line was dismissed and the clipboard overwritten first, so anything the successful click
  // did to either would show.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  AboutPage::setUrlOpener([](const QUrl&) { return true; });
  QTest::mouseClick(about->feedbackRow(), Qt::LeftButton);
  AboutPage::setUrlOpener({});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("something else"));
  EXPECT_FALSE(engine->errorMessage());
  EXPECT_FALSE(panel->errorLine());
}

TEST_F(AboutPageTest, EmptyDictionaryShowsDashesAndLeavesOutTheMakerAndFeedback) {
  useEmptyBundle();
  AboutPage* p = page();
  EXPECT_EQ(p->versionButton()->text(), QStringLiteral("Version — (—)"));
  EXPECT_FALSE(p->authorRow());
  EXPECT_FALSE(p->feedbackRow());
  EXPECT_FALSE(p->feedbackURL());
  // Without an author the line ends after the year, with no trailing blank.
  EXPECT_EQ(p->datedLine()->text(), QStringLiteral("© ") + QString::number(QDate::currentDate().year()));
  shoot(QStringLiteral("empty-dictionary"));

  // Copying: the text on the clipboard, "Copied" for 1.2 s after the first
  // copy (a second copy does not extend it).
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Nominal times from here: first copy at 0 ms, second at 600, and the check that "Copied" still
  // shows at 1000, which is 200 ms before the 1.2 s are over.
  QTest::mouseClick(p->versionButton(), Qt::LeftButton);
  EXPECT_EQ(clipboard->text(), QStringLiteral("Ombrelin — (—)"));
  EXPECT_EQ(p->versionButton()->text(), QStringLiteral("Copied"));
  pump(600);
  p->copyVersion();
  pump(400);
  EXPECT_TRUE(p->copied());
  ASSERT_TRUE(pumpUntil([&] { return !p->copied(); }, 1000));
  EXPECT_EQ(p->versionButton()->text(), QStringLiteral("Version — (—)"));
  // The second copy's own 1.2 s would end at about 1800 ms. Waiting 700 ms from the reset at about
  // 1200 goes past that point.
  pump(700);  // the second reset changes nothing further
  EXPECT_FALSE(p->copied());
}

// Separates an empty text, which is shown as it is and leaves "Version  ()" with both blanks, from
// a value of another type, which counts as missing and gives the dash.
TEST_F(AboutPageTest, OnlyAMissingOrNonTextValueGivesTheDash) {
  struct Case {
    const char* name;
    QByteArray entries;
    const char* label;
  } cases[] = {
      {"text", "<key>CFBundleShortVersionString</key><string>1.4</string><key>CFBundleVersion</key><string>12</string>",
       "Version 1.4 (12)"},
      {"empty text", "<key>CFBundleShortVersionString</key><string></string><key>CFBundleVersion</key><string></string>",
       "Version  ()"},
      {"not text", "<key>CFBundleShortVersionString</key><real>1.4</real><key>CFBundleVersion</key><true/>",
       "Version — (—)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useBundle(c.entries);
    // A page of its own for each case, since page() would hand back the first one with the first
    // dictionary's values.
    AboutPage about(*engine, nav);
    EXPECT_EQ(about.versionButton()->text(), QString::fromUtf8(c.label));
  }
}

TEST_F(AboutPageTest, UninstallConfirmsInlineWithTheAudioRestartWarning) {
  Bundle::setMainOverride(QStringLiteral(OMBRELIN_APP_BUNDLE_DIR));
  AboutPage* p = page();
  for (const bool call : {false, true}) {
    SCOPED_TRACE(call);
    // Declared outside the condition so that the recording lasts until it is ended by hand further
    // down, after the strip has been checked.
    std::unique_ptr<ListeningClient> client;
    if (call) {
      client = std::make_unique<ListeningClient>("test.mic");
      ASSERT_TRUE(client->start());
      // The engine notices a recording client only after a delay. Pressing the row before that
      // would sample "no call".
      ASSERT_TRUE(pumpUntil([&] { return engine->anotherAppIsRecording(); }, 3000));
    }
    QTest::mouseClick(p->uninstallRow(), Qt::LeftButton);
    ASSERT_EQ(nav.confirming(), PanelNavigation::Confirmation::uninstall());
    ASSERT_TRUE(p->uninstallStrip());
    EXPECT_EQ(p->uninstallStrip()->message()->text(),
              QStringLiteral("Removes the microphone, your saved voices and settings, and moves the app to the "
                             "Trash. ") +
                  audioRestartWarning(call, QStringLiteral("the microphone is removed")));
    EXPECT_EQ(p->uninstallStrip()->message()->color().dark(), (call ? Theme::caution() : Theme::text2()).dark());
    EXPECT_EQ(p->uninstallStrip()->confirmButton()->text(), QStringLiteral("Uninstall"));
    // Sampled at the press: the call's end changes nothing now.
    client.reset();
    pump(50);
    EXPECT_EQ(p->callActive(), call);
    if (call) shoot(QStringLiteral("uninstall-call"));
    QTest::mouseClick(p->uninstallStrip()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(nav.confirming());
    EXPECT_FALSE(p->uninstallStrip());
    // Lets the engine see the end of the call, so that the next press starts from "no call". In
    // the round without a client this returns at once.
    pumpUntil([&] { return !engine->anotherAppIsRecording(); }, 3000);
  }

  // Pressed again while the strip is open, the row samples the call anew.
  QTest::mouseClick(p->uninstallRow(), Qt::LeftButton);
  ASSERT_TRUE(p->uninstallStrip());
  EXPECT_FALSE(p->callActive());
  {
    // The client lives only inside this block. The call is therefore over when callActive() is
    // checked below, and the value still true there is the one sampled at the press.
    ListeningClient client("test.mic");
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(pumpUntil([&] { return engine->anotherAppIsRecording(); }, 3000));
    QTest::mouseClick(p->uninstallRow(), Qt::LeftButton);
  }
  EXPECT_TRUE(p->callActive());
  ASSERT_TRUE(p->uninstallStrip());
  EXPECT_TRUE(p->uninstallStrip()->message()->text().endsWith(
      audioRestartWarning(true, QStringLiteral("the microphone is removed"))));
  EXPECT_EQ(p->uninstallStrip()->message()->color().dark(), Theme::caution().dark());
  QTest::mouseClick(p->uninstallStrip()->cancelButton(), Qt::LeftButton);
  pumpUntil([&] { return !engine->anotherAppIsRecording(); }, 3000);

  // Confirming starts the removal behind the administrator prompt; while it
  // runs the row waits, and a dismissed prompt changes nothing.
  QTemporaryDir resources;
  // A bundle is a folder, hence the recursive copy. The 0 is the exit code of cp: without the
  // driver in place the removal could not be tried.
  ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), QStringLiteral(OMBRELIN_PLUGIN_BUNDLE),
                                                     resources.filePath("OmbrelinMic.driver")}),
            0);
  AppResources::setFolderOverride(resources.path());
  StandInPkexec pkexec(resources.path());
  pkexec.setAnswer(StandInPkexec::Answer::dismiss);
  // Keeps the prompt unanswered until release(), which gives the test time to look at the row
  // while the removal is running.
  pkexec.hold();
  QTest::mouseClick(p->uninstallRow(), Qt::LeftButton);
  QTest::mouseClick(p->uninstallStrip()->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  ASSERT_TRUE(engine->installing());
  EXPECT_EQ(p->uninstallLabel()->text(), QStringLiteral("Uninstalling…"));
  EXPECT_FALSE(p->uninstallRow()->isEnabled());
  // Qt delivers no mouse clicks to a disabled widget, so no second confirmation may open.
  QTest::mouseClick(p->uninstallRow(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  ASSERT_TRUE(pumpUntil([&] { return pkexec.calls() == 1; }, 5000));
  pkexec.release();
  ASSERT_TRUE(pumpUntil([&] { return !engine->installing(); }, 10000));
  EXPECT_EQ(p->uninstallLabel()->text(), QStringLiteral("Uninstall Ombrelin…"));
  EXPECT_TRUE(p->uninstallRow()->isEnabled());
  // A dismissed prompt counts as a choice and not as a failure, so no error is shown.
  EXPECT_FALSE(engine->errorMessage());
  // Lifted before the temporary folder it points to is deleted at the end of the test.
  AppResources::setFolderOverride(std::nullopt);
  // Back to the settings page from the header.
  nav.setPage(PanelNavigation::Page::about);
  QTest::mouseClick(p->findChild<PageHeader*>(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::settings);
}

}  // namespace

#include "about_page_test.moc"
