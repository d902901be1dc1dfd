// The status item and its dropdown panel as real windows: a private X server
// with a tray host, clicks and keys from xdotool, with and without a window
// manager. Writes a screenshot of the open panel per page and theme into
// screenshots/ of the test's working folder.
// Test needs: plugin-bundle
#define PANEL_TEST_XVFB
#include <QDir>

#include <cmath>
#include <QImage>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantAnimation>

#include "AppDelegate.h"
#include "MenuBarPanel.h"
#include "Motion.h"
#include "Onboarding.h"
#include "PanelTestSupport.h"
#include "StatusBarController.h"
#include "Theme.h"

namespace {

using panel_test::environment;
using panel_test::PanelFixture;
using panel_test::XvfbSession;

// Gives each test a controller whose icon the tray has already embedded, with onboarding done and
// the driver installed but not running. Input goes through the X server as real pointer and key
// events, so it takes effect only while the helpers pump the event loop.
class StatusBarTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    // The engine's state is settled before the controller is built on it, so the bar starts from
    // the main page's conditions and not from the first run's.
    engine->setOnboardingDone(true);
    engine->setPreviewState(DriverState::installed, false);
    bar = std::make_unique<StatusBarController>(*engine, nullptr, *themes);
    ASSERT_TRUE(bar->trayAvailable());
    // The tray embeds the icon a moment after it is shown.
    ASSERT_TRUE(pumpUntil([&] { return bar->statusItem()->geometry().width() > 0; }, 5000));
    pump(200);
  }
  void TearDown() override {
    // The controller was built on the fixture's engine and themes, so it goes before the base
    // class takes those down.
    bar.reset();
    PanelFixture::TearDown();
  }

  // Read afresh on each call, since the icon moves when the tray does.
  QRect icon() const { return bar->statusItem()->geometry(); }
  static void clickAt(QPoint p, int button = 1) {
    XvfbSession::xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", QString::number(button)});
    pump(250);
  }
  void clickIcon(int button = 1) { clickAt(icon().center(), button); }
  static void key(const char* name) {
    XvfbSession::xdotool({"key", name});
    pump(200);
  }
  // Open and shown, or closed with nothing of it left behind.
  void expectDefinite() {
    // Three views of the same fact must agree: the controller's flag, the widget's visibility and
    // Qt's active pop-up. This holds only while the panel is a pop-up; without a tray it is a
    // plain window.
    const bool open = bar->isOpen();
    EXPECT_EQ(bar->panel()->isVisible(), open);
    EXPECT_EQ(QApplication::activePopupWidget() == bar->panel(), open);
    if (open) {
      EXPECT_GE(bar->panel()->height(), StatusBarController::kMinimumHeight);
      EXPECT_GT(bar->hosting()->height(), 0);
    }
  }
  void shoot(const QString& name) {
    pump(400);  // fades and morphs settle
    QDir().mkpath(QStringLiteral("screenshots"));
    // Widens the panel by 16 px on each side, so a 320 px panel gives a 352 px picture. The grab
    // itself starts at the top of the screen, which brings the tray and the icon into the shot.
    const QRect g = bar->panel()->geometry().adjusted(-16, -40, 16, 16);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage shot = screen->grabWindow(0, g.x(), 0, g.width(), g.bottom()).toImage();
    ASSERT_TRUE(shot.save(QStringLiteral("screenshots/%1.png").arg(name)));
  }

  std::unique_ptr<StatusBarController> bar;
};

TEST_F(StatusBarTest, IconSitsInTheTrayAndOpensThePanelRightUnderIt) {
  const QRect i = icon();
  EXPECT_EQ(i.size(), QSize(22, 22));
  EXPECT_GT(i.left(), XvfbSession::kWidth - 80);
  EXPECT_LT(i.top(), 24);
  clickIcon();
  ASSERT_TRUE(bar->isOpen());
  const QRect g = bar->panel()->geometry();
  EXPECT_EQ(g.width(), 320);
  // QRect::bottom() is the last row inside the rectangle, hence the 1: an icon 22 px high with its
  // top at 1 has bottom() 22, and the gap is counted from row 23.
  EXPECT_EQ(g.top(), i.bottom() + 1 + StatusBarController::kGap);
  EXPECT_EQ(g.right() + 1, XvfbSession::kWidth - StatusBarController::kMargin);  // centring would leave the screen
  // The content sets the height, with a floor of 200: content of 150 gives a panel of 200, content
  // of 430 one of 430.
  EXPECT_EQ(g.height(), std::max(200, bar->hosting()->contentHeight()));
  expectDefinite();
  // A click anywhere else closes it, and goes nowhere else.
  clickAt({200, 600});
  EXPECT_FALSE(bar->isOpen());
  expectDefinite();
  // The right button toggles as the left does; a second activation closes.
  clickIcon(3);
  EXPECT_TRUE(bar->isOpen());
  clickIcon(3);
  EXPECT_FALSE(bar->isOpen());
  expectDefinite();
}

TEST_F(StatusBarTest, EscapeClosesTheStripFirstThenThePanelAndClosingResets) {
  clickIcon();
  ASSERT_TRUE(bar->isOpen());
  bar->navigation().setPage(PanelNavigation::Page::settings);
  // A confirmation on a page other than main tells the two Escapes apart: the first clears only
  // the confirmation, the second closes the panel, which also returns the page to main.
  bar->navigation().setConfirming(PanelNavigation::Confirmation::bypass());
  key("Escape");
  EXPECT_TRUE(bar->isOpen());
  EXPECT_FALSE(bar->navigation().confirming());
  key("Escape");
  EXPECT_FALSE(bar->isOpen());
  EXPECT_EQ(bar->navigation().page(), PanelNavigation::Page::main);
  // Closing turns bypass off.
  engine->setPreviewState(DriverState::installed, true);
  engine->setBypass(true);
  clickIcon();
  clickIcon();
  EXPECT_FALSE(engine->bypass());
  engine->setPreviewState(DriverState::installed, false);
}

TEST_F(StatusBarTest, QuickSuccessiveActivationsLeaveOneDefiniteState) {
  // The delays run from a fast double click to two separate clicks. Whether the pair ends open or
  // closed is left free; the panel must only be wholly one or the other.
  for (const int delayMs : {20, 60, 120, 250, 400}) {
    SCOPED_TRACE(delayMs);
    for (const bool startOpen : {false, true}) {
      if (startOpen != bar->isOpen()) clickIcon();
      ASSERT_EQ(bar->isOpen(), startOpen);
      XvfbSession::xdotool({"mousemove", QString::number(icon().center().x()), QString::number(icon().center().y()),
                            "click", "--repeat", "2", "--delay", QString::number(delayMs), "1"});
      pump(400);
      expectDefinite();
      // And it still answers: the next click flips it.
      const bool was = bar->isOpen();
      // A flag out of step with the window would show here, as a click that changes nothing.
      clickIcon();
      EXPECT_NE(bar->isOpen(), was);
      expectDefinite();
    }
  }
  if (bar->isOpen()) clickAt({200, 600});
}

// The panel (fonts and all) is built after the icon is up, not on the way to
// it; whoever wants it sooner gets it built then, themed and sized as ever.
TEST_F(StatusBarTest, ThePanelIsBuiltAfterTheIconOrWhenFirstWanted) {
  // The bar from SetUp gets its panel from the event loop alone, and building it must not open it.
  EXPECT_TRUE(pumpUntil([&] { return bar->panelBuilt(); }, 5000));
  EXPECT_FALSE(bar->isOpen());
  bar.reset();
  // Changed while no controller exists, so the new panel has to take the theme up when it is
  // built, not from a change signal.
  themes->setTheme(AppTheme::white);
  bar = std::make_unique<StatusBarController>(*engine, nullptr, *themes);
  ASSERT_NE(bar->statusItem(), nullptr);
  EXPECT_TRUE(bar->statusItem()->isVisible());
  EXPECT_FALSE(bar->panelBuilt()) << "nothing of the panel before the event loop runs";
  // No event loop runs between this call and the checks, so the panel must be built, themed and
  // sized within the call.
  bar->showPanel();
  ASSERT_TRUE(bar->panelBuilt());
  EXPECT_TRUE(bar->isOpen());
  EXPECT_TRUE(bar->panel()->isVisible());
  EXPECT_EQ(bar->panel()->palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(bar->panel()->height(), std::max(200, bar->hosting()->contentHeight()));
  pump(StatusBarController::kPanelBuildDelayMs + 100);
  EXPECT_TRUE(bar->panel()->isVisible()) << "the delayed build leaves a built panel alone";
  bar->closePanel();
  expectDefinite();
}

TEST_F(StatusBarTest, IconFollowsRunningAndBypass) {
  struct Case {
    bool running, bypass;
    int state;
    const char* tip;
  } cases[] = {
      {true, false, 1, "Ombrelin: disguised"}, {true, true, 2, "Ombrelin: bypass"}, {false, false, 0, "Ombrelin"}};
  for (const Case& c : cases) {
    engine->setPreviewState(DriverState::installed, c.running);
    engine->setBypass(c.bypass);
    // Lets the tray repaint the icon before the screen is grabbed.
    pump(100);
    EXPECT_EQ(bar->iconState(), c.state);
    EXPECT_EQ(bar->statusItem()->toolTip(), QString::fromLatin1(c.tip));
    const QImage tray = QGuiApplication::primaryScreen()->grabWindow(0, icon().x(), icon().y(), 22, 22).toImage();
    QDir().mkpath(QStringLiteral("screenshots"));
    tray.save(QStringLiteral("screenshots/tray-icon-%1.png").arg(c.state));
  }
  // The filled mark covers much more of the icon than the outline.
  auto ink = [](const QImage& img) {
    // Counts pixels more than half opaque, so the faint edge pixels of antialiasing do not add to
    // either mark.
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 128;
    return n;
  };
  EXPECT_GT(ink(StatusBarController::markImage(true, false, Qt::black, 22)),
            2 * ink(StatusBarController::markImage(false, false, Qt::black, 22)));
  engine->setBypass(false);
}

TEST_F(StatusBarTest, ResizeKeepsTheTopEdgeAndAnimatesUnlessReduceMotion) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    // Set through a static call, so it outlives this test's objects; the last line of the test
    // switches it back for the tests that follow.
    Motion::setReduceMotion(reduce);
    clickIcon();
    ASSERT_TRUE(bar->isOpen());
    const QRect before = bar->panel()->geometry();
    // Long enough to wrap, so the content surely grows; the ASSERT below stops the test if it did
    // not, as there would be no resize to watch.
    engine->setErrorMessage(QStringLiteral("The microphone could not start, and this line is long enough to wrap."));
    QCoreApplication::processEvents();
    // Enough for the new layout to be measured and the resize to begin, yet far short of its 200
    // ms.
    pump(20);
    const int target = bar->hosting()->contentHeight();
    ASSERT_GT(target, before.height());
    if (!reduce) {
      EXPECT_EQ(bar->resizeAnimation()->duration(), 200);
      EXPECT_EQ(bar->resizeAnimation()->easingCurve().type(), QEasingCurve::BezierSpline);
      // Now about 80 ms into the 200, the height must lie strictly between its ends. Growing from
      // 300 to 340, for example, 320 passes, while 300 (not started) and 340 (jumped) both fail.
      pump(60);
      EXPECT_LT(bar->panel()->height(), target);
      EXPECT_GT(bar->panel()->height(), before.height());
      EXPECT_EQ(bar->panel()->geometry().top(), before.top());
      pump(300);
    }
    // With reduced motion no further wait came before this, so the full height must already be
    // there some 20 ms after the change.
    EXPECT_EQ(bar->panel()->height(), target);
    EXPECT_EQ(bar->panel()->geometry().top(), before.top());
    engine->setErrorMessage(std::nullopt);
    pump(300);
    EXPECT_EQ(bar->panel()->height(), before.height());
    clickIcon();
  }
  Motion::setReduceMotion(false);
}

TEST_F(StatusBarTest, WithAWindowManagerAClickElsewhereAndEscapeClose) {
  // The environment is shared by the tests and known here by its base type; the cast reaches the X
  // session it owns. The window manager is stopped again at the end, because the other tests run
  // without one.
  static_cast<panel_test::PanelEnvironment*>(environment)->xvfb.startWindowManager();
  clickIcon();
  EXPECT_TRUE(bar->isOpen());
  expectDefinite();
  EXPECT_EQ(bar->panel()->geometry().top(), icon().bottom() + 1 + StatusBarController::kGap);
  clickAt({300, 500});
  EXPECT_FALSE(bar->isOpen());
  expectDefinite();
  clickIcon();
  EXPECT_TRUE(bar->isOpen());
  key("Escape");
  EXPECT_FALSE(bar->isOpen());
  static_cast<panel_test::PanelEnvironment*>(environment)->xvfb.stopWindowManager();
}

TEST_F(StatusBarTest, ScreenshotsOfEveryPageInBothThemes) {
  struct Shot {
    const char* name;
    std::function<void()> prepare;
  };
  // The order matters: a step changes only what differs from the shot before it. The install
  // question, for instance, is asked on the setup page the previous step produced, and the update
  // step has to withdraw it first.
  const std::vector<Shot> shots{
      {"onboarding-1", [&] { engine->setOnboardingDone(false), bar->navigation().setOnboardingPage(0); }},
      {"onboarding-2", [&] { bar->navigation().setOnboardingPage(1); }},
      {"onboarding-3", [&] { bar->navigation().setOnboardingPage(2); }},
      {"setup", [&] { engine->setOnboardingDone(true), engine->setPreviewState(DriverState::notInstalled, false); }},
      {"setup-confirm", [&] { bar->navigation().setConfirming(PanelNavigation::Confirmation::install()); }},
      {"setup-update", [&] {
         bar->navigation().setConfirming(std::nullopt);
         engine->setPreviewState(DriverState::outdated, false);
       }},
      {"main-off", [&] { engine->setAutoMode(false), engine->setPreviewState(DriverState::installed, false); }},
      {"main-ready", [&] { engine->setAutoMode(true); }},
      {"main-disguised", [&] { engine->_preview(DriverState::installed, true); }},
      {"main-bypass", [&] { engine->setBypass(true); }},
      {"main-error", [&] {
         // Bypass is still on from the previous shot.
         engine->setBypass(false);
         engine->setErrorMessage(QStringLiteral("The microphone could not start. Check that it is connected."));
       }},
  };
  for (const AppTheme theme : AppThemes::all) {
    themes->setTheme(theme);
    // The last shot of the previous theme left an error message and a running engine behind.
    engine->setErrorMessage(std::nullopt);
    engine->setPreviewState(DriverState::installed, false);
    clickIcon();
    ASSERT_TRUE(bar->isOpen());
    // Holds the panel open while the steps change the engine under it; released before closePanel
    // below.
    bar->keepOpenForTest = true;
    for (const Shot& s : shots) {
      s.prepare();
      pump(350);  // the panel follows the new height
      shoot(QStringLiteral("%1-%2").arg(QLatin1String(s.name), AppThemes::rawValue(theme)));
      EXPECT_EQ(bar->panel()->height(), std::max(200, bar->hosting()->contentHeight())) << s.name;
    }
    bar->keepOpenForTest = false;
    bar->closePanel();
    engine->setPreviewState(DriverState::installed, false);
    engine->setAutoMode(false);
  }
}

TEST_F(StatusBarTest, ReopensUnderTheIconAfterEveryWayOfClosingFromEveryPage) {
  using Page = PanelNavigation::Page;
  enum class Way { outside, icon, escape };
  const Page pages[] = {Page::main, Page::voice, Page::settings, Page::about};
  const Way ways[] = {Way::outside, Way::icon, Way::escape};
  // The comma operator opens the panel first and only then reads the window id, so the id is that
  // of a panel that has been shown.
  const WId window = (clickIcon(), bar->panel()->winId());
  ASSERT_TRUE(bar->isOpen());
  clickIcon();
  // Four pages by three ways of closing make twelve rounds, each starting and ending closed, so no
  // round inherits an open panel.
  for (const Page page : pages) {
    for (const Way way : ways) {
      SCOPED_TRACE(testing::Message() << "page " << int(page) << ", way " << int(way));
      clickIcon();
      ASSERT_TRUE(bar->isOpen());
      bar->navigation().setPage(page);
      pump(450);  // the page switch and the resize settle
      switch (way) {
        case Way::outside: clickAt({200, 600}); break;
        case Way::icon: clickIcon(); break;
        case Way::escape: key("Escape"); break;
      }
      ASSERT_FALSE(bar->isOpen());
      clickIcon();
      ASSERT_TRUE(bar->isOpen());
      // The page left open must not survive the closing; the geometry checked next is therefore
      // main's, even after a page of another height.
      EXPECT_EQ(bar->navigation().page(), Page::main);
      pump(300);
      const QRect g = bar->panel()->geometry();
      EXPECT_EQ(g.top(), icon().bottom() + 1 + StatusBarController::kGap);
      EXPECT_EQ(g.right() + 1, XvfbSession::kWidth - StatusBarController::kMargin);
      EXPECT_EQ(g.height(), std::max(200, bar->hosting()->contentHeight()));
      // Closing keeps the native window, so nothing places it afresh.
      EXPECT_EQ(bar->panel()->winId(), window);
      clickIcon();
      ASSERT_FALSE(bar->isOpen());
    }
  }
}

TEST_F(StatusBarTest, IconIsDrawnDarkOnTheLightTrayWhateverOurTheme) {
  // Our theme sets the application's palette; the tray is the desktop's.
  bar.reset();
  ThemeSettings applied(*defaults, true);
  for (const AppTheme theme : AppThemes::all) {
    SCOPED_TRACE(AppThemes::rawValue(theme).toStdString());
    applied.setTheme(theme);
    bar = std::make_unique<StatusBarController>(*engine, nullptr, applied);
    ASSERT_TRUE(pumpUntil([&] { return bar->statusItem()->geometry().width() > 0; }, 5000));
    pump(300);
    // An icon coloured from the application's palette would turn light with a dark theme and fade
    // into the light tray.
    EXPECT_EQ(bar->iconColor(), QColor(Qt::black));
    // Luminance contrast between the icon's darkest pixel and the tray around it.
    const QRect i = icon();
    const QImage tray = QGuiApplication::primaryScreen()->grabWindow(0, i.x(), i.y(), i.width(), i.height()).toImage();
    auto luminance = [](QRgb c) {
      // Undoes the sRGB curve per channel before the weighted sum, which gives 0 for black and 1
      // for white.
      auto lin = [](int v) { const double s = v / 255.0; return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); };
      return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
    };
    QDir().mkpath(QStringLiteral("screenshots"));
    tray.save(QStringLiteral("screenshots/tray-icon-theme-%1.png").arg(AppThemes::rawValue(theme)));
    const double background = luminance(tray.pixel(0, 0));  // a corner, outside the round mark
    double darkest = 1;
    for (int y = 0; y < tray.height(); ++y)
      for (int x = 0; x < tray.width(); ++x) darkest = std::min(darkest, luminance(tray.pixel(x, y)));
    // Contrast ratio from 1 (same colour) to 21 (black on white). On a tray of luminance 0.8 the
    // darkest pixel may reach about 0.139, since 0.85 / 4.5 is 0.189, less the 0.05.
    EXPECT_GE((background + 0.05) / (darkest + 0.05), 4.5);
    bar.reset();
  }
  // The themes applied above changed the appearance of the whole application, which would
  // otherwise stay for the bar built next.
  Appearance::setApplication(AppearanceName::other);
  // Back on the fixture's themes: `applied` dies with this function, while the bar lives on until
  // TearDown.
  bar = std::make_unique<StatusBarController>(*engine, nullptr, *themes);
  ASSERT_TRUE(pumpUntil([&] { return bar->statusItem()->geometry().width() > 0; }, 5000));
}

TEST_F(StatusBarTest, FollowsTheTrayAsItGoesAndComesBackAtTheBottom) {
  auto& xvfb = static_cast<panel_test::PanelEnvironment*>(environment)->xvfb;
  // Attached before the tray stops, so it records both changes, away and back.
  QSignalSpy changes(bar.get(), &StatusBarController::trayAvailabilityChanged);
  xvfb.stopTray();
  // Without a tray the panel stands as a window, open.
  ASSERT_TRUE(pumpUntil([&] { return !bar->trayAvailable(); }, 20000));
  // Without a tray there is no status item at all, so icon() must not be called until the tray is
  // back.
  EXPECT_FALSE(bar->statusItem());
  EXPECT_FALSE(bar->panel()->isPopup());
  EXPECT_TRUE(bar->isOpen());
  EXPECT_TRUE(pumpUntil([&] { return bar->panel()->isVisible(); }, 5000));

  // A tray at the bottom: the window gives way to the icon.
  xvfb.startTray(QStringLiteral("bottom"));
  ASSERT_TRUE(pumpUntil([&] { return bar->trayAvailable() && bar->statusItem()->geometry().width() > 0; }, 20000));
  pump(200);
  EXPECT_TRUE(bar->panel()->isPopup());
  EXPECT_FALSE(bar->isOpen());
  EXPECT_FALSE(bar->panel()->isVisible());
  // Exactly one signal per change: a tray reported twice, or flickering on its return, would fail
  // here.
  ASSERT_EQ(changes.count(), 2);
  EXPECT_FALSE(changes[0][0].toBool());
  EXPECT_TRUE(changes[1][0].toBool());
  const QRect i = icon();
  // The placement checks below mean something only if the icon really sits at the bottom edge.
  ASSERT_GT(i.top(), XvfbSession::kHeight - 30);

  // Above the icon, its bottom edge fixed as the content grows and shrinks,
  // and always on the screen.
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  clickIcon();
  ASSERT_TRUE(bar->isOpen());
  // The icon's top is its first row, so the panel's last row plus one must equal it less the gap.
  // With the icon at 770 and a gap of 4, say, that last row is 765.
  const int bottom = i.top() - StatusBarController::kGap;
  EXPECT_EQ(bar->panel()->geometry().bottom() + 1, bottom);
  using Page = PanelNavigation::Page;
  for (const Page page : {Page::settings, Page::about, Page::main}) {
    SCOPED_TRACE(int(page));
    bar->navigation().setPage(page);
    // Waits for the right height and for the end of the animation, so the geometry is not read in
    // the middle of a resize.
    ASSERT_TRUE(pumpUntil([&] {
      return bar->panel()->height() == std::max(200, bar->hosting()->contentHeight()) &&
             bar->resizeAnimation()->state() != QAbstractAnimation::Running;
    }, 5000));
    const QRect g = bar->panel()->geometry();
    EXPECT_EQ(g.bottom() + 1, bottom);
    EXPECT_TRUE(available.contains(g)) << g.top() << " " << g.bottom();
  }
  clickIcon();
  EXPECT_FALSE(bar->isOpen());

  // The X session outlives this test, so the tray goes back to the top edge, where the other tests
  // look for the icon.
  xvfb.stopTray();
  ASSERT_TRUE(pumpUntil([&] { return !bar->trayAvailable(); }, 20000));
  xvfb.startTray();
  ASSERT_TRUE(pumpUntil([&] { return bar->trayAvailable() && bar->statusItem()->geometry().width() > 0; }, 20000));
  EXPECT_LT(icon().top(), 24);
}

TEST_F(StatusBarTest, QuittingWithThePanelOpenEnds) {
  // The pop-up refuses Qt's closing of it (to keep its native window), but
  // never a quit's.
  clickIcon();
  ASSERT_TRUE(bar->isOpen());
  // A zero timer fires once exec() is running; a quit called directly before it would have no
  // effect.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  // Turns a refused quit into exit code 1, which fails the check below instead of blocking the
  // run.
  QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });  // hang guard
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(StatusBarTest, FirstRunOpensThePanel600msAfterLaunchAndLaterRunsDoNot) {
  // This bar refers to the engine that the loop is about to replace, and the delegate brings its
  // own bar, so it has to go first.
  bar.reset();
  for (const bool done : {false, true}) {
    SCOPED_TRACE(done);
    // Needed in each round, because makeEngine below moves the engine into the delegate and leaves
    // the fixture's pointer empty.
    engine = newEngine(probe.calls());
    engine->setOnboardingDone(done);
    AppDelegate::Steps steps = AppDelegate::Steps::standard();
    // The steps that reach beyond the panel are replaced by empty ones: no settings are migrated,
    // no watchdog is armed and no clean exit is recorded.
    steps.migrateSettings = [](UserDefaults&) {};
    steps.makeEngine = [this](UserDefaults&) { return std::move(engine); };
    steps.armWatchdog = [] {};
    steps.markCleanExit = [](ScramblerEngine*) {};
    AppDelegate delegate(*defaults, {"Ombrelin"}, steps);
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(delegate.statusBar()->trayAvailable());
    EXPECT_FALSE(delegate.engine()->notice());
    // The two waits bracket the 600 ms: at about 450 ms the panel must still be closed, and at
    // about 850 ms it is open only if onboarding was not done.
    pump(450);
    EXPECT_FALSE(delegate.statusBar()->isOpen());
    pump(400);
    EXPECT_EQ(delegate.statusBar()->isOpen(), !done);
    if (delegate.statusBar()->isOpen()) {
      EXPECT_TRUE(qobject_cast<OnboardingView*>(delegate.statusBar()->hosting()->gateContent()));
      // Closes the panel before the delegate is destroyed at the end of the round.
      clickAt({200, 600});
    }
  }
}

}  // namespace

