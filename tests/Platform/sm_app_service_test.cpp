// The login item as an XDG autostart entry: written and removed whole, its
// Exec= line quoted as desktop entries require.
#include <gtest/gtest.h>

#include <QFile>

#include "ServiceManagement/SMAppService.h"
#include "PrivateHome.h"

namespace {

// Each path is quoted twice over: a backslash goes before a quote, dollar, backtick or backslash,
// and then every backslash is doubled for the string value. A dollar thus ends up behind two
// backslashes, and one backslash becomes four. A percent sign is doubled, and a newline is written
// as a backslash and n, so the entry stays on one line.
TEST(SMAppService, ExecLineQuoting) {
  const struct {
    const char* executable;
    const char* exec;
  } cases[] = {
      {"/opt/Ombrelin.app/Contents/MacOS/Ombrelin", R"("/opt/Ombrelin.app/Contents/MacOS/Ombrelin")"},
      {"/home/a b/Ombrelin", R"("/home/a b/Ombrelin")"},
      {"/x/it's \"q\"/O", R"("/x/it's \\"q\\"/O")"},
      {"/x/$HOME/`id`/O", R"("/x/\\$HOME/\\`id\\`/O")"},
      {"/x/back\\slash/O", R"("/x/back\\\\slash/O")"},
      {"/x/100%/O", R"("/x/100%%/O")"},
      {"/x/new\nline/O", R"("/x/new\nline/O")"},
      {"/x/é/O", R"("/x/é/O")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SMAppService::execLine(QString::fromUtf8(c.executable)), QString::fromUtf8(c.exec)) << c.executable;
}

TEST(SMAppService, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  // Made before the service is used, so the entry is written under the private home's
  // configuration folder.
  PrivateHome home;
  const SMAppService service(QStringLiteral("local.test"), QStringLiteral("/opt/My App/run"));
  EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);
  ASSERT_TRUE(service.registerAndReturnError());
  EXPECT_EQ(service.entryPath(), home.config() + "/autostart/local.test.desktop");
  EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);
  QFile entry(service.entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n"));
  // The path holds a space, so without the quotes it would be read as a program and an argument.
  EXPECT_TRUE(text.contains("\nExec=\"/opt/My App/run\"\n"));
  ASSERT_TRUE(service.unregisterAndReturnError());
  EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);
  EXPECT_TRUE(service.unregisterAndReturnError()) << "an absent item is not an error";

  // A name from a bundle never leaves the autostart folder.
  EXPECT_EQ(SMAppService(QStringLiteral("../../x"), QStringLiteral("/bin/true")).entryPath(),
            home.config() + "/autostart/app.._.._x.desktop");
}

TEST(SMAppService, FailureHasASentence) {
  PrivateHome home;
  // The parent folder must exist, or the blocking file could not be created.
  ASSERT_TRUE(QDir().mkpath(home.config()));
  QFile blocker(home.config() + "/autostart");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder goes
  QString error;
  EXPECT_FALSE(SMAppService(QStringLiteral("local.test"), QStringLiteral("/bin/true")).registerAndReturnError(&error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
