// The plug-in installer: its state from real bundles, the exact scripts, and
// installs and removals run by a real shell, through the confined stand-in
// pkexec and (when the tests run as root) directly as a root process does,
// touching only the paths they should.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <QTimer>

#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppResources.h"
#include "DriverInstaller.h"
#include "EngineTestEnvironment.h"
#include "InstallerTestSupport.h"
#include "Security/AdministratorShell.h"
#include "StandInPkexec.h"

namespace {

using namespace installer_fixture;
using DriverInstaller::State;
using DriverInstaller::shellQuoted;

// These tests build plug-in bundles in temporary folders and check what DriverInstaller reports
// about them, writes as a script, and changes on disk. The fixture points the HAL folder and the
// resource folder into its sandbox through an environment variable and an override, which the
// installer follows on its next call. Installs and removals go through await(), which keeps the
// event loop turning until the completion arrives. Effects are judged by comparing a listing of
// the sandbox from before a run with one from after it, so bundles must be built and handed over
// before the first listing. Both redirections are process-wide and are put back after each test.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(false);

class DriverInstallerTest : public ::testing::Test {
 protected:
  // The sandbox must exist and be opened up first, since QTemporaryDir makes a folder for its
  // owner alone and everything else is created inside it. A failed assertion here also keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_TRUE(sandbox.isValid());
    StandInPkexec::openUp(sandbox.path());
    useFolder(QStringLiteral("machine"));
  }
  // These settings outlive the fixture object, so a test that left them would hand them to the
  // next one. The HAL variable goes back to a folder of the shared environment, not to the
  // sandbox, which is deleted with the fixture.
  void TearDown() override {
    AdministratorShell::setRunsAsRootOverride(std::nullopt);
    AppResources::setFolderOverride(std::nullopt);
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", (kEnvironment->root() + "/hal").toUtf8());
  }

  // The HAL folder and the resource folder under sandbox/name.
  void useFolder(const QString& name) {
    // A test may call this many times. Each call moves both folders together, so a loop over cases
    // starts every row with an empty HAL folder and an empty resource folder, as long as the names
    // differ.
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

  // Takes a plain function pointer, so install and uninstall can both be passed by name. The
  // completion may come inside the call or later from the event loop, and the flag covers both.
  // After 20 seconds without one the expectation fails and the empty result is returned, which by
  // itself would look like a success.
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
  // The current pair of folders and their parent, replaced by each useFolder(). Paths built from
  // them before such a call still name the old ones.
  QString base, hal, resources;
};

// Through the stand-in pkexec, or run by the root process itself (only when
// the tests run as root: the script gives the plug-in to root).
class BothPaths : public DriverInstallerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    direct = GetParam();
    if (direct && ::geteuid() != 0) GTEST_SKIP() << "the direct path is a root process's";
    DriverInstallerTest::SetUp();
    pkexec = std::make_unique<StandInPkexec>(sandbox.path());
    if (direct) AdministratorShell::setRunsAsRootOverride(true);
  }
  void TearDown() override {
    pkexec.reset();
    DriverInstallerTest::TearDown();
  }

  // The installed plug-in at version 7, the application's copy at 8, and
  // something of the user's beside them.
  void outdatedInstall() {
    makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
    makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
    // The temporary QFile creates the file and closes it at the end of the statement, leaving it
    // empty. Only its presence in the listings matters.
    QFile(hal + "/keep").open(QIODevice::WriteOnly);
  }

  // Held by pointer because it can only be built once the sandbox is ready, and must be gone
  // before the sandbox is.
  std::unique_ptr<StandInPkexec> pkexec;
  bool direct = false;
};

// Bool() yields false and then true, so each BothPaths test runs twice and carries "pkexec" or
// "direct" at the end of its name.
INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "direct" : "pkexec"; });

// With a usable copy, the plug-in is outdated when the copy's version is higher or when the legacy
// folder is present: 7 against 8 is outdated, while 9 against 8 counts as installed and is not
// taken back. Without a copy, an installed plug-in stays installed, and anything else is
// unavailable, even with the legacy folder there, because there is nothing to install from.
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
    // A fresh folder for each row, state1, state2 and so on, so that no bundle of an earlier row
    // can influence a later one.
    useFolder(QStringLiteral("state%1").arg(++serial));
    if (c.installed) makeBundle(hal + "/OmbrelinMic.driver", stringVersion(*c.installed));
    if (c.copy) makeBundle(resources + "/OmbrelinMic.driver", stringVersion(*c.copy));
    if (c.legacy) {
      // An empty folder is enough: the legacy plug-in is recognised by its presence, not by a
      // version.
      ASSERT_TRUE(QDir().mkpath(hal + "/LumbrovaskelinMic.driver"));
    }
    EXPECT_EQ(DriverInstaller::state(), c.expected) << serial;
    EXPECT_EQ(DriverInstaller::legacyInstalled(), c.legacy) << serial;
  }

  // An installed "1.2" is no installed version at all.
  useFolder(QStringLiteral("decimal"));
  // Were the text cut at the dot, this would read as 1 and give outdated against the copy's 8.
  // Since it is no version, the state is the one for nothing installed.
  makeBundle(hal + "/OmbrelinMic.driver", "<string>1.2</string>");
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  EXPECT_EQ(DriverInstaller::state(), State::notInstalled);
}

TEST_F(DriverInstallerTest, BundleVersions) {
  // The accepted form is an optional single sign and decimal digits, in a string element, within
  // the signed 64-bit range. One above the largest value gives no version rather than a wrapped or
  // clamped one, and surrounding spaces are not trimmed. An integer element is refused even though
  // its value would fit.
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
  // The array holds the key's name followed by a number, so a reader that only looked for the text
  // and took the next string would answer 3.
  info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>CFBundleVersion</string>"
             "<string>3</string></array></plist>");
  info.close();
  EXPECT_EQ(DriverInstaller::version(array), std::nullopt);
  EXPECT_EQ(DriverInstaller::version(sandbox.path() + "/missing.driver"), std::nullopt);
}

TEST_F(DriverInstallerTest, ExactScripts) {
  // Nothing is run here and none of these paths exists: the scripts are pure text built from the
  // variable and the argument, compared character by character.
  qputenv("OMBRELIN_HAL_PLUGIN_DIR", "/tmp/it's \"$(x)\"/HAL");
  const QString copy = QStringLiteral("/a`b`\\c\nd ☂/OmbrelinMic.driver");
  // This prefix opens a single quote and leaves it open, so each use below adds its own ending and
  // the closing quote. The apostrophe in "it's" becomes '\'' : close the quote, add an escaped
  // apostrophe, open it again. The double quotes and $(x) need nothing, as a shell takes them
  // literally between single quotes.
  const QString hal = QStringLiteral("'/tmp/it'\\''s \"$(x)\"/HAL");
  // Staging folder and archive lie in the HAL folder itself, so the final move is a rename within
  // one folder and not a copy across file systems.
  const QString staging = hal + QStringLiteral("/.OmbrelinMic.driver.staging'");
  const QString archive = hal + QStringLiteral("/.OmbrelinMic.driver.tar'");
  // The redirection belongs to the shell that runs the script, not to tar. Where setpriv precedes
  // tar, only the reading is done with the user's rights, while the archive is still opened by
  // root.
  const QString read = QStringLiteral("tar -C '/a`b`\\c\nd ☂/OmbrelinMic.driver' -cf - . > ") + archive;
  // Completes both checks below, from "then" to "fi". The exit fires the EXIT trap, which removes
  // the staging folder and the archive, and the echoed line is what the user gets to see as the
  // reason.
  const QString refuse =
      QStringLiteral("then echo 'The microphone driver may hold only files and folders.' >&2; exit 1; fi");
  // The order carries the guarantees. Leftovers go first, then the trap is set, so every later
  // exit cleans up. The archive is created under umask 077 before anything is written to it. Its
  // listing is checked before unpacking, the unpacked tree once more after it, and owner and modes
  // are settled while everything is still in staging. Only then is the old plug-in removed and the
  // new one moved in, so a failure in any check leaves the working one alone. mv -T keeps the move
  // from landing inside an existing folder.
  EXPECT_EQ(DriverInstaller::installScript(copy),
            QStringList({
                            "set -e",
                            "trap '' PIPE",
                            "mkdir -p " + hal + "'",
                            "rm -rf " + staging + ' ' + archive,
                            "cleanup() { rm -rf " + staging + ' ' + archive + "; }",
                            "trap cleanup EXIT",
                            "(umask 077 && : > " + archive + ')',
                            "case ${PKEXEC_UID:-0} in 0) " + read +
                                " ;; *) setpriv --reuid=\"$PKEXEC_UID\" --regid=\"$(id -g \"$PKEXEC_UID\")\" "
                                "--init-groups " +
                                read + " ;; esac",
                            "if tar -tvf " + archive + " | grep '^[^-d]' >/dev/null; " + refuse,
                            "mkdir -m 700 " + staging,
                            "tar -C " + staging + " --no-same-owner -xf " + archive,
                            "if [ -n \"$(find " + staging + " ! -type f ! -type d)\" ]; " + refuse,
                            "chown -R 0:0 " + staging,
                            "chmod -R go-w,ug-s " + staging,
                            "rm -rf " + hal + "/OmbrelinMic.driver' " + hal + "/LumbrovaskelinMic.driver'",
                            "mv -T " + staging + ' ' + hal + "/OmbrelinMic.driver'",
                        })
                .join('\n'));
  // One rm -rf names both plug-ins, so it succeeds whichever of them exists, and the HAL folder
  // itself stays.
  EXPECT_EQ(DriverInstaller::uninstallScript(),
            QStringLiteral("rm -rf '/tmp/it'\\''s \"$(x)\"/HAL/OmbrelinMic.driver' "
                           "'/tmp/it'\\''s \"$(x)\"/HAL/LumbrovaskelinMic.driver'"));
}

TEST_P(BothPaths, InstallAndUninstallTouchOnlyTheirPaths) {
  // Each name becomes part of both the HAL path and the resource path, so it passes through the
  // quoting in every role a path has in the script. The last one tries to close the quote and
  // start a command of its own.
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
    // Comes after the last bundle is made and before the listing, so that all of it is handed over
    // and the listing shows the state the script will find.
    StandInPkexec::handOver(sandbox.path());

    const QString rel = QDir(sandbox.path()).relativeFilePath(hal);
    // The listing spans the whole sandbox, including the folders of earlier names, so a script
    // that strayed into one of those would show up here too.
    const QSet<QString> before = tree(sandbox.path());
    // The expected outcome is computed from the listing: take away the old plug-in and the legacy
    // one, then add every path of the copy with its front replaced.
    // Resources/OmbrelinMic.driver/Contents thus turns into HAL/OmbrelinMic.driver/Contents, while
    // "keep" and the copy itself stay.
    QSet<QString> expected = before - below(before, rel + "/OmbrelinMic.driver") -
                             below(before, rel + "/LumbrovaskelinMic.driver");
    const QString copyRel = QDir(sandbox.path()).relativeFilePath(resources + "/OmbrelinMic.driver");
    for (const QString& p : below(before, copyRel))
      expected.insert(rel + "/OmbrelinMic.driver" + p.mid(copyRel.size()));

    const auto failure = await(DriverInstaller::install);
    // The streamed message is evaluated only when the assertion fails, so the empty optional is
    // not dereferenced after a success.
    ASSERT_FALSE(failure) << name << ": " << failure->message.toStdString();
    EXPECT_EQ(tree(sandbox.path()), expected) << name;
    EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 8) << name;
    EXPECT_EQ(DriverInstaller::state(), State::installed) << name;
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(hal + "/OmbrelinMic.driver/Contents/MacOS/OmbrelinMic").constData(), &info),
              0);
    EXPECT_EQ(info.st_mode & 022, 0u) << name << ": no longer writable by group or others";
    if (direct) {
      EXPECT_EQ(info.st_uid, 0u) << name;
    }

    const auto removal = await(DriverInstaller::uninstall);
    ASSERT_FALSE(removal) << name;
    EXPECT_EQ(tree(sandbox.path()), expected - below(expected, rel + "/OmbrelinMic.driver")) << name;
    EXPECT_EQ(DriverInstaller::state(), State::notInstalled) << name;
  }
  // One install and one removal for each of the nine names make 18 calls through pkexec; a root
  // process makes none.
  EXPECT_EQ(pkexec->calls(), direct ? 0 : 2 * int(std::size(names)));
}

TEST_F(DriverInstallerTest, DismissedDeniedAndFailingScripts) {
  StandInPkexec pkexec(sandbox.path());
  makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  StandInPkexec::handOver(sandbox.path());
  const QSet<QString> before = tree(sandbox.path());

  pkexec.setAnswer(StandInPkexec::Answer::dismiss);
  // Both operations report a dismissal with the same flag and the same text, so the removal speaks
  // of an installation as well.
  for (auto run : {DriverInstaller::install, DriverInstaller::uninstall}) {
    const auto failure = await(run);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->cancelled);
    EXPECT_EQ(failure->message, QStringLiteral("Installation was cancelled."));
  }
  EXPECT_EQ(tree(sandbox.path()), before);

  // A denial is a failure and not a cancellation: the flag stays false and the words from pkexec
  // follow the fixed prefix.
  pkexec.setAnswer(StandInPkexec::Answer::deny);
  const auto denied = await(DriverInstaller::install);
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->cancelled);
  EXPECT_EQ(denied->message, QStringLiteral("Installation failed: Not authorized"));

  // A copy the script cannot read fails the read under set -e (only the real
  // root's files are out of the confined user's reach), and leaves the
  // working plug-in as it was.
  if (::getuid() != 0) return;
  pkexec.setAnswer(StandInPkexec::Answer::run);
  const QByteArray contents = QFile::encodeName(resources + "/OmbrelinMic.driver/Contents");
  // Done after the hand-over, so that this one folder belongs to the real root again and, with
  // mode 0700, is closed to the confined user. The earlier listing remains valid because only
  // owner and mode change, not the paths.
  ASSERT_EQ(::lchown(contents.constData(), ::getuid(), ::getgid()), 0);
  ::chmod(contents.constData(), 0700);
  const auto failed = await(DriverInstaller::install);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->cancelled);
  // tar's own complaint on standard error becomes the message. Its failure ends the script while
  // the old plug-in is still in place, as that is removed only near the end.
  EXPECT_TRUE(failed->message.startsWith(QStringLiteral("Installation failed: tar: "))) << failed->message.toStdString();
  EXPECT_EQ(tree(sandbox.path()), before) << "no staging folder or archive left";
  EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 7);
}

TEST_F(DriverInstallerTest, NoUsableCopy) {
  StandInPkexec pkexec(sandbox.path());
  const QString real = sandbox.path() + "/elsewhere/OmbrelinMic.driver";
  makeBundle(real, stringVersion(8));
  // Calls install directly instead of through await(), because a refusal must arrive before
  // install returns, without the event loop turning. The HAL folder is empty throughout, so a
  // rejected copy gives the state unavailable.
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
  // The link leads to a perfectly good bundle of version 8, so it is the link itself that is
  // refused, not what it points to.
  ASSERT_TRUE(QFile::link(real, resources + "/OmbrelinMic.driver"));
  refused("a link");
  // Removes only the link. The real bundle must then be built in its place, as otherwise
  // makeBundle would meet the link.
  ASSERT_TRUE(QFile::remove(resources + "/OmbrelinMic.driver"));
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  // Here the bundle folder is genuine and the link lies deep inside, so the check has to look
  // through the whole tree.
  ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), resources + "/OmbrelinMic.driver/Contents/MacOS/extra"));
  refused("holding a link");
  // All three refusals came before any rights were asked for, so the user would see no password
  // prompt.
  EXPECT_EQ(pkexec.calls(), 0);

  // A copy swapped for one with a link after the check is refused by the
  // script before anything is put in place.
  StandInPkexec::handOver(sandbox.path());
  const QSet<QString> before = tree(sandbox.path());
  // Handing the script straight to the shell passes by the application's check, while the copy
  // still holds its link. The expected error ends in the newline that echo adds.
  const auto run = AdministratorShell::run(DriverInstaller::installScript(resources + "/OmbrelinMic.driver"));
  EXPECT_EQ(run.outcome, AdministratorShell::Outcome::failed);
  EXPECT_EQ(run.standardError, QByteArray("The microphone driver may hold only files and folders.\n"));
  EXPECT_EQ(tree(sandbox.path()), before);
}

// The user's copy with something in it that is neither file nor folder: the
// copy is refused, the working plug-in stays and nothing of the attempt is
// left in the HAL folder.
TEST_P(BothPaths, CopiesHoldingAnythingButFilesAndFoldersAreRefused) {
  // The hard link is the subtle row: once unpacked it would be an ordinary file that find cannot
  // tell from others. tar lists the second name of a file it has already stored with the type
  // letter h, so the check of the archive's listing catches it.
  const struct {
    const char* kind;
    bool rootOnly;
    // Makes the thing at this path.
    int (*make)(const QByteArray& path, const QByteArray& file);
  } cases[] = {
      {"symbolic link", false, [](const QByteArray& path, const QByteArray&) { return ::symlink("/etc", path); }},
      {"named pipe", false, [](const QByteArray& path, const QByteArray&) { return ::mkfifo(path, 0644); }},
      {"hard link", false, [](const QByteArray& path, const QByteArray& file) { return ::link(file, path); }},
      {"device", true,
       [](const QByteArray& path, const QByteArray&) { return ::mknod(path, S_IFCHR | 0666, makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    // Making a device node takes root, so this row is left out for other users instead of failing.
    if (c.rootOnly && ::geteuid() != 0) continue;
    useFolder(QString::fromLatin1(c.kind));
    outdatedInstall();
    const QString macOS = resources + "/OmbrelinMic.driver/Contents/MacOS";
    ASSERT_EQ(c.make(QFile::encodeName(macOS + "/extra"), QFile::encodeName(macOS + "/OmbrelinMic")), 0) << c.kind;
    StandInPkexec::handOver(sandbox.path());
    const QSet<QString> before = tree(sandbox.path());
    const QString refusal = QStringLiteral("The microphone driver may hold only files and folders.");
    // Which branch a row takes depends on whether the application's own check accepts the copy.
    // Both must end in the same words from the script, with or without the prefix that install
    // adds.
    if (DriverInstaller::bundledURL()) {
      const auto failure = await(DriverInstaller::install);
      ASSERT_TRUE(failure) << c.kind;
      EXPECT_EQ(failure->message, QStringLiteral("Installation failed: ") + refusal) << c.kind;
    } else {
      // The application's own check comes first; the copy could still turn
      // into this after it.
      const auto run = AdministratorShell::run(DriverInstaller::installScript(resources + "/OmbrelinMic.driver"));
      EXPECT_EQ(run.outcome, AdministratorShell::Outcome::failed) << c.kind;
      EXPECT_EQ(QString::fromUtf8(run.standardError).trimmed(), refusal) << c.kind;
    }
    EXPECT_EQ(tree(sandbox.path()), before) << c.kind;
    EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 7) << c.kind;
  }
}

// A script left running when the application quits has a standard error
// that leads nowhere: its refusal still ends in its own clean-up, not in
// SIGPIPE.
TEST_F(DriverInstallerTest, AScriptWhoseErrorsLeadNowhereStillCleansUp) {
  // A named pipe in the copy forces the refusal, which is what makes the script write to standard
  // error. It comes before chown, so the test needs no root.
  makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
  makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
  ASSERT_EQ(::mkfifo(QFile::encodeName(resources + "/OmbrelinMic.driver/Contents/MacOS/extra").constData(), 0644), 0);
  const QSet<QString> before = tree(sandbox.path());
  // With the read end closed before the child starts, any write to the other end raises SIGPIPE,
  // or fails with EPIPE where the signal is ignored.
  int nowhere[2];
  ASSERT_EQ(::pipe(nowhere), 0);
  ::close(nowhere[0]);
  // posix_spawn wants writable argument strings, so each argument lives in a named QByteArray
  // until after the call.
  QByteArray script = QFile::encodeName(DriverInstaller::installScript(resources + "/OmbrelinMic.driver"));
  QByteArray shell("/bin/sh"), dashC("-c");
  char* argv[] = {shell.data(), dashC.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, nowhere[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec. Restoring the default for the child makes sure
  // that survival comes from the script's own trap and not from what the test process happens to
  // ignore.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(nowhere[1]);
  // posix_spawn returns its error instead of setting errno. It is asserted only after the
  // attributes and the pipe have been released, so a failure leaks neither.
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The exact status is left open, since under set -e the failed echo can end the script before
  // its own exit 1 is reached.
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree(sandbox.path()), before) << "no archive or staging folder left";
  EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 7);
}

// Set-user-ID and set-group-ID bits of the user's copy never become root's.
TEST_P(BothPaths, NoSetIDBitsAreInstalled) {
  outdatedInstall();
  StandInPkexec::handOver(sandbox.path());
  // After the hand-over, which clears them.
  const QString bundle = resources + "/OmbrelinMic.driver";
  // Bits are set on both the program and its folder. Setting them before the hand-over would leave
  // nothing to test.
  ASSERT_EQ(::chmod(QFile::encodeName(bundle + "/Contents/MacOS/OmbrelinMic").constData(), 06755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(bundle + "/Contents/MacOS").constData(), 02755), 0);
  ASSERT_FALSE(await(DriverInstaller::install));
  // Visits every path of the installed bundle, folders included. The version check at the end
  // shows that these were the new files and not the old plug-in left in place.
  for (const QString& path : tree(hal + "/OmbrelinMic.driver")) {
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(hal + "/OmbrelinMic.driver/" + path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u) << path.toStdString();
  }
  EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 8);
}

// Run as root without pkexec, the copy is read with the rights of the user
// pkexec would name, or root's own when there is none.
TEST_F(DriverInstallerTest, TheCopyIsReadWithTheRightsOfTheUserWhoAsked) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  // Kept in a variable for the whole test, because the rows below store a pointer into its
  // characters.
  const QByteArray nobodyUID = QByteArray::number(quint64(nobody->pw_uid));
  // Unset and "0" both take the script's root branch, and root reads the copy despite mode 0700 on
  // Contents. The user nobody goes through setpriv: the open copy installs, while the closed one
  // makes tar fail and leaves version 7.
  const struct {
    const char* invoker;  // PKEXEC_UID, or nullptr
    bool readableByNobody;
    bool installs;
  } cases[] = {
      {nullptr, false, true}, {"0", false, true}, {nobodyUID.constData(), true, true},
      {nobodyUID.constData(), false, false},
  };
  AdministratorShell::setRunsAsRootOverride(true);
  int serial = 0;
  for (const auto& c : cases) {
    useFolder(QStringLiteral("reader%1").arg(++serial));
    makeBundle(hal + "/OmbrelinMic.driver", stringVersion(7));
    makeBundle(resources + "/OmbrelinMic.driver", stringVersion(8));
    if (!c.readableByNobody)
      ::chmod(QFile::encodeName(resources + "/OmbrelinMic.driver/Contents").constData(), 0700);
    if (c.invoker)
      qputenv("PKEXEC_UID", c.invoker);
    else
      qunsetenv("PKEXEC_UID");
    const QSet<QString> before = tree(hal);
    const auto failure = await(DriverInstaller::install);
    // Taken away right after the run and before any assertion can leave the test, so that no later
    // script inherits the user.
    qunsetenv("PKEXEC_UID");
    const std::string what = std::to_string(serial);
    if (c.installs) {
      EXPECT_FALSE(failure) << what << ": " << failure->message.toStdString();
      EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 8) << what;
    } else {
      ASSERT_TRUE(failure) << what;
      EXPECT_TRUE(failure->message.startsWith(QStringLiteral("Installation failed: tar: ")))
          << failure->message.toStdString();
      EXPECT_EQ(tree(hal), before) << what;
      EXPECT_EQ(DriverInstaller::version(hal + "/OmbrelinMic.driver"), 7) << what;
    }
  }
}

// Quitting while a script already runs as root: the application's main loop
// ends without waiting for it, the script is not ended, and its result is
// never delivered. A run after that is delivered as usual.
TEST_P(BothPaths, QuittingLeavesARunningScriptAndDropsItsResult) {
  // Three marker files let the test and the script take turns: the script creates "started", waits
  // for "release" and then creates "finished". Nothing depends on how fast either side is.
  const QString started = sandbox.path() + "/started", release = sandbox.path() + "/release",
                finished = sandbox.path() + "/finished";
  bool delivered = false;
  // All three paths go into a single arg() call, so a percent sign in one replaced path is not
  // taken for the next placeholder.
  DriverInstaller::runPrivileged(QStringLiteral("touch %1; while [ ! -e %2 ]; do sleep 0.05; done; touch %3")
                                     .arg(shellQuoted(started), shellQuoted(release), shellQuoted(finished)),
                                 [&](std::optional<DriverInstaller::InstallError>) { delivered = true; });
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(started); }, 60000));
  // quit() does nothing before exec() has started a loop, so it is queued to be the first thing
  // that loop handles.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  // The script cannot have finished, as "release" does not exist yet. If quitting waited for it,
  // exec() would never have returned.
  EXPECT_FALSE(QFileInfo::exists(finished)) << "the quit did not wait for the script";
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(finished); }, 60000)) << "and did not end it";
  // Leaves time for a result that should not come; without this pause the check below would pass
  // merely by being early.
  pump(300);
  EXPECT_FALSE(delivered);

  // Shows that dropping one result does not silence the installer for the rest of the process.
  bool later = false;
  DriverInstaller::runPrivileged(QStringLiteral("true"), [&](std::optional<DriverInstaller::InstallError> failure) {
    EXPECT_FALSE(failure);
    later = true;
  });
  EXPECT_TRUE(pumpUntil([&] { return later; }, 60000));
}

}  // namespace
