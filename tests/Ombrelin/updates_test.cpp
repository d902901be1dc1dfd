// The update wrapper: an updater only with both build settings, scheduled
// checks refused while disguising, and an update's relaunch held until the
// disguise stops. Driven through a fake updater and the controller's preview
// state (running without audio).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "EngineFixture.h"
#include "Foundation/Bundle.h"
#include "Updates.h"

namespace {

// A namespace-scope initialiser runs at program start, before any test body; the variable gives
// the call a place to stand.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(false);

// Stands in for the real updater and records what is done to it. The count of made updaters is
// raised by the factory and not by a constructor, so building one directly leaves it alone; it is
// static and therefore reset for each test.
class FakeUpdater : public Updater {
 public:
  void startUpdater() override { ++starts; }
  void checkForUpdates() override {}
  bool canCheckForUpdates() const override { return true; }
  static inline int made = 0;
  int starts = 0;
};

class UpdatesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    FakeUpdater::made = 0;
    // The factory is shared by the process and must be in place before a test builds its Updates.
    // The delegate is ignored because the tests call the delegate methods on Updates themselves.
    StandardUpdaterController::setUpdaterFactory([](UpdaterDelegate*) {
      ++FakeUpdater::made;
      return std::make_unique<FakeUpdater>();
    });
    // Both settings are present by default, so a test gets a working updater unless it configures
    // something else.
    configure("https://updates.example/feed.xml", "c2lnbmluZyBrZXk=");
    engine = newEngine();
  }
  void TearDown() override {
    // The factory and the bundle override outlive the fixture, so both are cleared before the base
    // class tears down.
    StandardUpdaterController::setUpdaterFactory({});
    Bundle::setMainOverride(std::nullopt);
    EngineFixture::TearDown();
  }

  // A main bundle whose information dictionary holds the two settings (a
  // null one left out).
  void configure(const char* feed, const char* key) {
    // Each call writes a new bundle, B1.app from the set-up and B2.app for the next, so no setting
    // from an earlier call remains.
    const QString bundle = folder.path() + QStringLiteral("/B%1.app").arg(++bundles);
    QDir().mkpath(bundle + "/Contents");
    QFile info(bundle + "/Contents/Info.plist");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    QByteArray body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    // Null leaves the key out, while an empty string writes the key with an empty value; the cases
    // below need both.
    if (feed) body += QByteArray("<key>SUFeedURL</key><string>") + feed + "</string>";
    if (key) body += QByteArray("<key>SUPublicEDKey</key><string>") + key + "</string>";
    info.write(body + "</dict></plist>");
    Bundle::setMainOverride(bundle);
  }
  // The driver counts as installed either way, so only the running flag changes.
  void setLive(bool live) { engine->setPreviewState(DriverState::installed, live); }

  QTemporaryDir folder;
  int bundles = 0;
  std::unique_ptr<ScramblerEngine> engine;
  FakeUpdater dummy;
};

TEST_F(UpdatesTest, AnUpdaterOnlyWithBothSettings) {
  const struct {
    const char* feed;
    const char* key;
    bool configured;
  } cases[] = {
      {"https://u/feed", "key", true}, {"https://u/feed", "", false}, {"", "key", false},
      {"https://u/feed", nullptr, false}, {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    configure(c.feed, c.key);
    FakeUpdater::made = 0;
    EXPECT_EQ(Updates::isConfigured(), c.configured) << c.feed << " / " << (c.key ? c.key : "(none)");
    Updates updates(engine.get(), true);
    EXPECT_EQ(updates.controller() != nullptr, c.configured);
    EXPECT_EQ(FakeUpdater::made, c.configured ? 1 : 0);
    if (updates.controller()) {
      // The cast holds because the installed factory makes nothing but this type.
      EXPECT_EQ(static_cast<FakeUpdater&>(updates.controller()->updater()).starts, 1);
    }
  }
  // Without start (the probes' inert form), nothing is made.
  configure("https://u/feed", "key");
  FakeUpdater::made = 0;
  // The bundle has both settings here, so it is the false flag that keeps an updater from being
  // made.
  Updates inert(nullptr, false);
  EXPECT_EQ(inert.controller(), nullptr);
  EXPECT_EQ(FakeUpdater::made, 0);
}

TEST_F(UpdatesTest, ScheduledChecksWaitWhileDisguising) {
  Updates updates(engine.get(), true);
  // An empty result means the check may go ahead; a refusal carries the error.
  EXPECT_FALSE(updates.mayPerform(dummy, UpdateCheck::updatesInBackground));
  setLive(true);
  const auto refused = updates.mayPerform(dummy, UpdateCheck::updatesInBackground);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain, QStringLiteral("Ombrelin"));
  EXPECT_EQ(refused->code, 1);
  EXPECT_EQ(refused->localizedDescription, QStringLiteral("Disguise is live; checking for updates later."));
  EXPECT_FALSE(updates.mayPerform(dummy, UpdateCheck::updates)) << "the user's own check runs";
  EXPECT_FALSE(updates.mayPerform(dummy, UpdateCheck::updateInformation));
}

TEST_F(UpdatesTest, TheRelaunchWaitsUntilTheDisguiseStopsAndTheNewestWins) {
  Updates updates(engine.get(), true);
  std::vector<int> ran;
  // Nothing is live, so the relaunch is not held, and the block passed in is dropped rather than
  // run: 0 never appears in the list.
  EXPECT_FALSE(updates.shouldPostponeRelaunchForUpdate(dummy, [&] { ran.push_back(0); }));
  setLive(true);
  EXPECT_TRUE(updates.shouldPostponeRelaunchForUpdate(dummy, [&] { ran.push_back(1); }));
  // The second block replaces the first, which is why only 2 runs later.
  EXPECT_TRUE(updates.shouldPostponeRelaunchForUpdate(dummy, [&] { ran.push_back(2); }));
  pump(50);
  EXPECT_TRUE(ran.empty());
  setLive(false);
  EXPECT_TRUE(ran.empty()) << "never from inside the running-state change";
  // The held block runs from a later turn of the event loop, so events must be pumped before it
  // shows.
  pump(50);
  EXPECT_EQ(ran, std::vector<int>({2}));
  // A second start and stop shows that the block was forgotten once it had run.
  setLive(true);
  setLive(false);
  pump(50);
  EXPECT_EQ(ran, std::vector<int>({2})) << "once";
}

TEST_F(UpdatesTest, WithoutAnEngineChecksRunAndRelaunchesAreNotPostponed) {
  setLive(true);
  Updates updates(engine.get(), true);
  // The engine goes away while live and before Updates does, so the answers below cannot come from
  // a stopped state; Updates has to notice that the engine is gone.
  engine.reset();
  EXPECT_FALSE(updates.mayPerform(dummy, UpdateCheck::updatesInBackground));
  EXPECT_FALSE(updates.shouldPostponeRelaunchForUpdate(dummy, [] {}));
}

}  // namespace
