// The snapshot mode as it runs: the application's own executable with
// OMBRELIN_SNAPSHOT in a temporary home that holds a user's settings, saved
// previews and an installed natural voice, on the simulated devices (which
// include a hear-yourself output). It must write exactly its pictures, each
// a PNG at twice its size in points, and leave every file of the user's as
// it was.
// Test needs: plugin-bundle app source-tree
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <map>

#include "ApplicationProcess.h"
#include "Foundation/UserDefaults.h"
#include "PrivateHome.h"

namespace {

const QString kDomain = QStringLiteral("org.ombrelin.Ombrelin");
const QString kSuite = kDomain + QStringLiteral(".snapshot");

// Every entry under `root` with its content's digest (folders with none),
// less the snapshot suite's own file, which the run may write.
std::map<std::string, std::string> contents(const QString& root) {
  std::map<std::string, std::string> entries;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  const QString suiteFile = UserDefaults::storageDirectory() + "/" + kSuite + ".json";
  while (it.hasNext()) {
    const QString path = it.next();
    if (QFileInfo(path).absoluteFilePath() == QFileInfo(suiteFile).absoluteFilePath()) continue;
    std::string digest = "folder";
    if (it.fileInfo().isFile()) {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
      digest = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
    }
    entries[QDir(root).relativeFilePath(path).toStdString()] = digest;
  }
  return entries;
}

double lightness(const QImage& image, int x, int y) { return image.pixelColor(x, y).lightnessF(); }

TEST(SnapshotTest, WritesExactlyItsPicturesAtRatioTwoAndTouchesNothingOfTheUsers) {
  PrivateHome home;
  QTemporaryDir out;
  ASSERT_TRUE(home.isValid() && out.isValid());
  const QString config = home.config(), data = home.data(), cache = home.cache();

  // The user's world: settings, a saved preview, the installed natural voice
  // (which a natural-voice load would compile into the cache), and a stale
  // value in the snapshot's own suite from an earlier run.
  {
    auto user = UserDefaults::suite(kDomain);
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->set(true, "onboardingDone"));
    ASSERT_TRUE(user->set(QStringLiteral("white"), "theme"));
    ASSERT_TRUE(user->set(QStringLiteral("natural"), "voiceEngine"));
    auto stale = UserDefaults::suite(kSuite);
    ASSERT_TRUE(stale);
    ASSERT_TRUE(stale->set(QStringLiteral("left over"), "stale"));
  }
  ASSERT_TRUE(QDir().mkpath(data + "/Ombrelin/Previews"));
  QFile preview(data + "/Ombrelin/Previews/personal-1.caf");
  ASSERT_TRUE(preview.open(QIODevice::WriteOnly));
  preview.write("a preview of the user's own");
  preview.close();
  ASSERT_TRUE(QDir().mkpath(data + "/Ombrelin/Models"));
  ASSERT_EQ(QProcess::execute("sh", {"-c", QStringLiteral("cp -r '%1'/*.mlpackage '%2'")
                                               .arg(OMBRELIN_SOURCE_DIR "/resources/Models", data + "/Ombrelin/Models")}),
            0);
  QFile marker(data + "/Ombrelin/Models/natural.version");
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.write("2");
  marker.close();
  const QString hal = home.filePath("hal");
  ASSERT_TRUE(QDir().mkpath(hal));
  ASSERT_TRUE(QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), hal + "/OmbrelinMic.driver"));
  const auto before = contents(home.path());

  QProcessEnvironment env = application_process::environment();
  env.insert("OMBRELIN_SNAPSHOT", out.path());
  env.insert("OMBRELIN_HAL_PLUGIN_DIR", hal);
  QProcess app;
  app.setProcessEnvironment(env);
  app.start(QStringLiteral(OMBRELIN_APP_EXECUTABLE), {});
  ASSERT_TRUE(app.waitForFinished(300'000));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();

  // Nothing of the user's changed, nothing was added (no compiled model in
  // the cache, no settings file); the snapshot's suite was emptied first.
  EXPECT_EQ(contents(home.path()), before);
  auto suite = UserDefaults::suite(kSuite);
  suite->synchronize();
  EXPECT_FALSE(suite->objectForKey("stale").isValid());

  QStringList expected{"onboarding-1", "white-onboarding-1", "onboarding-2", "white-onboarding-2", "onboarding-3",
                       "white-onboarding-3"};
  for (const QString prefix : {"", "white-"})
    for (const char* state : {"setup", "ready", "live", "bypass", "voice", "settings", "about", "voice-setup"})
      expected << prefix + state;
  expected << "setup-confirm" << "about-uninstall-confirm" << "settings-bypass-confirm"
           << "settings-monitor-speakers" << "white-settings-monitor-speakers" << "settings-monitor-ask"
           << "voice-setup-screening" << "voice-setup-done" << "voice-setup-done-weak" << "white-voice-setup-done"
           << "ready-saved" << "voice-saved" << "ready-naming" << "voices" << "mark-idle" << "mark-live"
           << "mark-bypass";
  for (QString& name : expected) name += ".png";
  QStringList written = QDir(out.path()).entryList(QDir::Files);
  ASSERT_EQ(written.size(), 39);
  written.sort();
  QStringList sorted = expected;
  sorted.sort();
  EXPECT_EQ(written, sorted);

  for (const QString& name : expected) {
    SCOPED_TRACE(name.toStdString());
    QImage image;
    ASSERT_TRUE(image.load(QDir(out.path()).filePath(name), "PNG"));
    if (name == "voices.png") {
      // 4 cells of 90 pt with 6 pt between them, padded by 14 pt.
      EXPECT_EQ(image.width(), 2 * (14 + 4 * 90 + 3 * 6 + 14));
      EXPECT_GT(image.height(), 2 * (14 + 2 * 90 + 6 + 14));
      continue;
    }
    if (name.startsWith("mark-")) {
      ASSERT_EQ(image.size(), QSize(288, 144));
      // A light square and a dark one, each with the mark in the other's colour.
      EXPECT_NEAR(lightness(image, 4, 4), 0.93, 0.01);
      EXPECT_NEAR(lightness(image, 284, 4), 0.12, 0.01);
      // The centre of the mark: empty for the outline, covered when filled
      // or dotted.
      const bool covered = name != "mark-idle.png";
      EXPECT_NEAR(lightness(image, 72, 72), covered ? 0.0 : 0.93, 0.02);
      EXPECT_NEAR(lightness(image, 216, 72), covered ? 1.0 : 0.12, 0.02);
      continue;
    }
    EXPECT_EQ(image.width(), 640);
    EXPECT_EQ(image.height() % 2, 0);
    EXPECT_GT(image.height(), 2 * 44);
    // The theme's background: black, or white for the light pass.
    const double corner = lightness(image, 2, image.height() - 3);
    if (name.startsWith("white-")) {
      EXPECT_GT(corner, 0.95);
    } else {
      EXPECT_LT(corner, 0.05);
    }
  }
}

}  // namespace
