// The earlier version's settings: copied once, every type unchanged, never
// over a value the application already has, the watchdog's keys left behind.
#include <gtest/gtest.h>


#include "Foundation/UserDefaults.h"
#include "LegacyMigration.h"
#include "PrivateHome.h"

namespace {

// Runs LegacyMigration against a target UserDefaults and checks what arrives there from the
// earlier version's domain. A growing serial gives each test its own suite, so no marker or value
// carries over from one to the next. writeLegacy() fills the earlier domain and has to come before
// run(), which leaves a marker in the target that turns later runs into no-ops.
class LegacyMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    static int serial = 0;
    target = UserDefaults::suite(QStringLiteral("migration.target.%1").arg(++serial));
    ASSERT_TRUE(target);
  }
  void writeLegacy(const QVariantMap& values) {
    ASSERT_TRUE(target->setPersistentDomain(values, LegacyMigration::legacyIDs.first()));
  }

  PrivateHome home;
  std::unique_ptr<UserDefaults> target;
};

TEST_F(LegacyMigrationTest, TheEarlierDomainIsNamed) {
  EXPECT_EQ(LegacyMigration::legacyIDs, QStringList({"local.lumbrovaskelin"}));
}

TEST_F(LegacyMigrationTest, EveryKeyAndTypeIsCarriedOverOnce) {
  // The byte array needs its explicit length: 13 characters of text, a zero byte and 0xff make 15,
  // and without it the zero would end the value.
  const QVariantMap legacy{
      {"autoMode", false},
      {"inputUID", QStringLiteral("BuiltInMic")},
      {"voice", QByteArray("{\"pitch\":1.2}\0\xff", 15)},
      {"count", qlonglong(42)},
      {"gain", 0.25},
      {"confirmedHeadphones", QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
      {"nested", QVariantMap{{"x", 1.5}}},
      {"onboardingDone", true},
      {"watchdogCleanExit", false},
      {"watchdogRecoveries", QVariantList{1.0, 2.0}},
  };
  writeLegacy(legacy);
  target->set(true, QStringLiteral("onboardingDone"));  // already the application's
  // Differs from the earlier "BuiltInMic", so the result shows which side wins.
  target->set(QStringLiteral("mine"), QStringLiteral("inputUID"));

  LegacyMigration::run(*target);

  for (const char* key : {"autoMode", "voice", "count", "gain", "confirmedHeadphones", "nested"}) {
    const QVariant copied = target->objectForKey(QString::fromLatin1(key));
    EXPECT_EQ(copied, legacy.value(key)) << key;
    // QVariant can call numbers of different types equal, so the type is compared separately.
    EXPECT_EQ(copied.typeId(), legacy.value(key).typeId()) << key;
  }
  EXPECT_EQ(target->stringForKey(QStringLiteral("inputUID")), QStringLiteral("mine"));
  EXPECT_FALSE(target->objectForKey(QStringLiteral("watchdogCleanExit")).isValid());
  EXPECT_FALSE(target->objectForKey(QStringLiteral("watchdogRecoveries")).isValid());
  EXPECT_EQ(target->objectForKey(QStringLiteral("migratedLegacySettings")), QVariant(true));
  EXPECT_TRUE(target->persistentDomain(LegacyMigration::legacyIDs.first())) << "the earlier domain stays";

  // A later launch copies nothing, even when the earlier domain changed.
  writeLegacy({{"theme", QStringLiteral("white")}, {"autoMode", true}});
  target->removeObject(QStringLiteral("gain"));
  // The marker from the first run stops this one, so theme, new in the earlier domain, stays out.
  LegacyMigration::run(*target);
  EXPECT_FALSE(target->objectForKey(QStringLiteral("theme")).isValid());
  EXPECT_FALSE(target->objectForKey(QStringLiteral("gain")).isValid());
  EXPECT_EQ(target->objectForKey(QStringLiteral("autoMode")), QVariant(false));
}

TEST_F(LegacyMigrationTest, AFreshUserCopiesNothingAndIsMarked) {
  LegacyMigration::run(*target);
  // The marker is the only key, so it is written even when there was nothing to copy.
  EXPECT_EQ(target->persistentDomain(target->domainName())->keys(), QStringList({"migratedLegacySettings"}));
  EXPECT_TRUE(target->boolForKey(QStringLiteral("migratedLegacySettings")));
}

}  // namespace
