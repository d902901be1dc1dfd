// The plug-in installer: its state from real bundles, the exact scripts, and
// installs and removals run by a real shell through the confined stand-in
// pkexec, touching only the paths they should.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>
#include <sys/stat.h>

#include "AppResources.h"
#include "DriverInstaller.h"
#include "EngineTestEnvironment.h"
#include "InstallerTestSupport.h"
#include "Security/AdministratorShell.h"
#include "StandInPkexec.h"

namespace {

using namespace installer_fixture;
using DriverInstaller::State;

EngineTestEnvironment* const kEnvironment = addEngineEnvironment(false);

class DriverInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.isValid());
    StandInPkexec::openUp(sandbox.path());
    useFolder(QStringLiteral("machine"));
  }
  void TearDown() override {
    AppResources::setFolderOverride(std::nullopt);
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", (kEnvironment->root() + "/hal").toUtf8());
  }

  // The HAL folder and the resource folder under sandbox/name.
  void useFolder(const QString& name) {
    base = sandbox.path() + '/' + name;
    hal = base + "/HAL";
    resources = base + "/Resources";
    ASSERT_TRUE(QDir().mkpath(hal));
    ASSERT_TRUE(QDir().mkpath(resources));
    StandInPkexec::openUp(base);
    StandInPkexec::openUp(hal);
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", QFile::encodeName(hal));
    AppResources::setFolderOverride(resources);
  }

  std::optional<DriverInstaller::InstallError> await(void (*run)(DriverInstaller::Completion)) {
    bool done = false;
    std::optional<DriverInstaller::InstallError> result;
    run([&](std::optional<DriverInstaller::InstallError> failure) {
      result = std::move(failure);
      done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done; }, 20000));
    return result;
  }

  QTemporaryDir sandbox;
  QString base, hal, resources;
};

TEST_F(DriverInstallerTest, StateTable) {
  const std::optional<int> none;
  const struct {
    std::optional<int> installed;
    std::optional<int> copy;
    bool legacy;
    State expected;
  } cases[] = {
      {7, 8, false, State::outdated},       {8, 8, false, State::installed},    {9, 8, false, State::installed},
      {none, 8, true, State::outdated},     {none, 8, false, State::notInstalled},
      {7, none, false, State::installed},   {none, none, true, State::unavailable},
      {none, none, false, State::unavailable}, {7, 8, true, State::outdated},
  };
  int serial = 0;
  for (const auto& c : cases) {
    useFolder(QStringLiteral("state%1").arg(++serial));
    if (c.installed) makeBundle(hal + "/OmbrelinMic.driver", stringVersion(*c.installed));
    if (c.copy) makeBundle(resources + "/OmbrelinMic.driver", stringVersion(*c.copy));
    if (c.legacy) {
      ASSERT_TRUE(QDir().mkpath(hal + "/LumbrovaskelinMic.driver"));
    }
    EXPECT_EQ(DriverInstaller::state(), c.expected) << serial;
    EXPECT_EQ(DriverInstaller::legacyInstalled(), c.legacy) << serial;
  }

  // An installed "1.2" is no installed version at all.
  useFolder(QStringLiteral("decimal"));
  makeBundle(hal + "/OmbrelinMic.driver", "<string>1.2</string>");
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  EXPECT_EQ(DriverInstaller::state(), State::notInstalled);
}

TEST_F(DriverInstallerTest, BundleVersions) {
  const struct {
    const char* element;
    std::optional<qint64> expected;
  } cases[] = {
      {"<string>12</string>", 12},
      {"<string>+5</string>", 5},
      {"<string>-3</string>", -3},
      {"<string>9223372036854775807</string>", INT64_MAX},
      {"<string>9223372036854775808</string>", std::nullopt},
      {"<string>1.0</string>", std::nullopt},
      {"<string> 2</string>", std::nullopt},
      {"<string>2 </string>", std::nullopt},
      {"<string></string>", std::nullopt},
      {"<string>+</string>", std::nullopt},
      {"<string>-</string>", std::nullopt},
      {"<string>+-5</string>", std::nullopt},
      {"<string>0x10</string>", std::nullopt},
      {"<integer>2</integer>", std::nullopt},
  };
  int serial = 0;
  for (const auto& c : cases) {
    const QString bundle = QStringLiteral("%1/v%2.driver").arg(sandbox.path()).arg(++serial);
    makeBundle(bundle, QString::fromUtf8(c.element));
    EXPECT_EQ(DriverInstaller::version(bundle), c.expected) << c.element;
  }
  // Not a dictionary, and no Info.plist at all.
  const QString array = sandbox.path() + "/array.driver";
  ASSERT_TRUE(QDir().mkpath(array + "/Contents"));
  QFile info(array + "/Contents/Info.plist");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>CFBundleVersion</string>"
             "<string>3</string></array></plist>");
  info.close();
  EXPECT_EQ(DriverInstaller::version(array), std::nullopt);
  EXPECT_EQ(DriverInstaller::version(sandbox.path() + "/missing.driver"), std::nullopt);
}

TEST_F(DriverInstallerTest, ExactScripts) {
  qputenv("OMBRELIN_HAL_PLUGIN_DIR", "/tmp/it's \"$(x)\"/HAL");
  const QString copy = QStringLiteral("/a`b`\\c\nd ☂/OmbrelinMic.driver");
  EXPECT_EQ(DriverInstaller::installScript(copy),
            QStringLiteral(
                "set -e\n"
                "mkdir -p '/tmp/it'\\''s \"$(x)\"/HAL'\n"
                "rm -rf '/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver' "
                "'/tmp/it'\\''s \"$(x)\"/HAL/LumbrovaskelinMic.driver' "
                "'/tmp/it'\\''s \"$(x)\"/HAL/.OmbrelinMic.driver.staging'\n"
                "cp -R '/a`b`\\c\nd ☂/OmbrelinMic.driver' '/tmp/it'\\''s \"$(x)\"/HAL/.OmbrelinMic.driver.staging'\n"
                "if [ -n \"$(find '/tmp/it'\\''s \"$(x)\"/HAL/.OmbrelinMic.driver.staging' -type l)\" ]; "
                "then echo 'The microphone driver contains a symbolic link.' >&2; exit 1; fi\n"
                "mv -T '/tmp/it'\\''s \"$(x)\"/HAL/.OmbrelinMic.driver.staging' "
                "'/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver'\n"
                "chown -R 0:0 '/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver'\n"
                "chmod -R go-w '/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver'"));
  EXPECT_EQ(DriverInstaller::uninstallScript(),
            QStringLiteral("rm -rf '/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver' "
                           "'/tmp/it'\\''s \"$(x)\"/HAL/LumbrovaskelinMic.driver'"));
}

TEST_F(DriverInstallerTest, InstallAndUninstallTouchOnlyTheirPaths) {
  StandInPkexec pkexec(sandbox.path());
  const char* const names[] = {
      "with space", "it's", "say \"hi\"", "back\\slash", "$(touch pwned)", "`touch pwned2`", "new\nline",
      "ünïcødé ☂", "a' ; rm -rf \"$HOME\" ; '",
  };
  for (const char* name : names) {
    useFolder(QString::fromUtf8(name));
    makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
    ASSERT_TRUE(QDir().mkpath(hal + "/LumbrovaskelinMic.driver/Contents"));
    QFile(hal + "/keep").open(QIODevice::WriteOnly);
    makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
    ASSERT_EQ(DriverInstaller::state(), State::outdated) << name;
    StandInPkexec::handOver(sandbox.path());

    const QString rel = QDir(sandbox.path()).relativeFilePath(hal);
    const QSet<QString> before = tree(sandbox.path());
    QSet<QString> expected = before - below(before, rel + "/OmbrelinMic.driver") -
                             below(before, rel + "/LumbrovaskelinMic.driver");
    const QString copyRel = QDir(sandbox.path()).relativeFilePath(resources + "/OmbrelinMic.driver");
    for (const QString& p : below(before, copyRel))
      expected.insert(rel + "/OmbrelinMic.driver" + p.mid(copyRel.size()));

    const auto failure = await(DriverInstaller::install);
    ASSERT_FALSE(failure) << name << ": " << failure->message.toStdString();
    EXPECT_EQ(tree(sandbox.path()), expected) << name;
    EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 8) << name;
    EXPECT_EQ(DriverInstaller::state(), State::installed) << name;
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(hal + "/OmbrelinMic.driver/Contents/MacOS/OmbrelinMic").constData(), &info),
              0);
    EXPECT_EQ(info.st_mode & 022, 0u) << name << ": no longer writable by group or others";

    const auto removal = await(DriverInstaller::uninstall);
    ASSERT_FALSE(removal) << name;
    EXPECT_EQ(tree(sandbox.path()), expected - below(expected, rel + "/OmbrelinMic.driver")) << name;
    EXPECT_EQ(DriverInstaller::state(), State::notInstalled) << name;
  }
}

TEST_F(DriverInstallerTest, DismissedDeniedAndFailingScripts) {
  StandInPkexec pkexec(sandbox.path());
  makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  StandInPkexec::handOver(sandbox.path());
  const QSet<QString> before = tree(sandbox.path());

  pkexec.setAnswer(StandInPkexec::Answer::dismiss);
  for (auto run : {DriverInstaller::install, DriverInstaller::uninstall}) {
    const auto failure = await(run);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->cancelled);
    EXPECT_EQ(failure->message, QStringLiteral("Installation was cancelled."));
  }
  EXPECT_EQ(tree(sandbox.path()), before);

  pkexec.setAnswer(StandInPkexec::Answer::deny);
  const auto denied = await(DriverInstaller::install);
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->cancelled);
  EXPECT_EQ(denied->message, QStringLiteral("Installation failed: Not authorized"));

  // A copy the script cannot read fails the copy under set -e (only the real
  // root's files are out of the confined user's reach).
  if (::getuid() != 0) return;
  pkexec.setAnswer(StandInPkexec::Answer::run);
  const QByteArray contents = QFile::encodeName(resources + "/OmbrelinMic.driver/Contents");
  ASSERT_EQ(::lchown(contents.constData(), ::getuid(), ::getgid()), 0);
  ::chmod(contents.constData(), 0700);
  const auto failed = await(DriverInstaller::install);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->cancelled);
  EXPECT_TRUE(failed->message.startsWith(QStringLiteral("Installation failed: cp: "))) << failed->message.toStdString();
  EXPECT_FALSE(QFile::exists(hal + "/OmbrelinMic.driver"));
}

TEST_F(DriverInstallerTest, NoUsableCopy) {
  StandInPkexec pkexec(sandbox.path());
  const QString real = sandbox.path() + "/elsewhere/OmbrelinMic.driver";
  makeBundle(real, stringVersion(8));
  const auto refused = [&](const char* what) {
    std::optional<DriverInstaller::InstallError> result;
    bool called = false;
    DriverInstaller::install([&](std::optional<DriverInstaller::InstallError> failure) {
      result = std::move(failure);
      called = true;
    });
    EXPECT_TRUE(called) << what << ": the refusal arrives inside the call";
    ASSERT_TRUE(result) << what;
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->message, QStringLiteral("This copy of the app doesn't include the microphone driver.")) << what;
    EXPECT_EQ(DriverInstaller::state(), State::unavailable) << what;
  };
  refused("missing");
  ASSERT_TRUE(QFile::link(real, resources + "/OmbrelinMic.driver"));
  refused("a link");
  ASSERT_TRUE(QFile::remove(resources + "/OmbrelinMic.driver"));
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), resources + "/OmbrelinMic.driver/Contents/MacOS/extra"));
  refused("holding a link");
  EXPECT_EQ(pkexec.calls(), 0);

  // A copy swapped for one with a link after the check is caught in the
  // staged copy, before anything is moved into place.
  StandInPkexec::handOver(sandbox.path());
  const auto run = AdministratorShell::run(DriverInstaller::installScript(resources + "/OmbrelinMic.driver"));
  EXPECT_EQ(run.outcome, AdministratorShell::Outcome::failed);
  EXPECT_EQ(run.standardError, QByteArray("The microphone driver contains a symbolic link.\n"));
  EXPECT_FALSE(QFileInfo::exists(hal + "/OmbrelinMic.driver"));
}

}  // namespace
