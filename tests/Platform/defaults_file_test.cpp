// The user defaults' file form without Qt, as the crash watchdog uses it: it
// finds the folder the application's UserDefaults uses, reads the values the
// application wrote with their types, and storing one key keeps everything
// else of the file, even entries it cannot read.
#include "Foundation/DefaultsFile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "Foundation/UserDefaults.h"

namespace {

using DefaultsFile::Json;
using DefaultsFile::Value;

// Sets environment variables for one scope, then puts back what was there.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class DefaultsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    environment.set("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit().constData());
  }

  static std::string pathOf(const char* domain) { return DefaultsFile::domainPath(domain); }

  QTemporaryDir home;
  ScopedEnvironment environment;
};

TEST_F(DefaultsFileTest, TheFolderIsTheApplicationsConfigurationFolder) {
  const struct {
    const char* config;
    const char* home;
  } cases[] = {
      {"/somewhere/config", "/home/someone"},
      {nullptr, "/home/someone"},
      {"", "/home/someone"},
      {nullptr, "/home//someone/./x/../"},
      {nullptr, nullptr},
      {nullptr, "/"},
      {"relative/config", "/home/someone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.config ? c.config : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    ScopedEnvironment scope;
    scope.set("XDG_CONFIG_HOME", c.config);
    scope.set("HOME", c.home);
    const QString qt = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/UserDefaults";
    EXPECT_EQ(DefaultsFile::storageDirectory(), qt.toStdString());
    EXPECT_EQ(UserDefaults::storageDirectory(), qt);
  }
}

// Data is base64 in the file; what reads as bytes (and what is refused as
// damaged) is what Qt's strict decoding made of it before.
TEST_F(DefaultsFileTest, DataReadsAsQtsStrictBase64Did) {
  const char* texts[] = {"",     "e30=", "YQ==", "YQ",   "YQ=",   "YWI=", "YWJj", "Y",    "Y===", "YQ=a",
                         "=",    "==",   "***",  " e30", "e30=\n", "YW=j", "-_8=", "+/8=", "YWJjZA", "A=B="};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto qt = QByteArray::fromBase64Encoding(QByteArray(text), QByteArray::AbortOnBase64DecodingErrors);
    const auto ours = DefaultsFile::decode(Json{{"type", "data"}, {"value", text}});
    ASSERT_EQ(ours.has_value(), bool(qt));
    if (!ours) continue;
    const auto* data = std::get_if<DefaultsFile::Data>(&ours->held);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(QByteArray::fromStdString(data->bytes), *qt);
    // Written back, it is the same bytes.
    EXPECT_EQ(DefaultsFile::decode(DefaultsFile::encode(*ours)), ours);
  }
}

// The watchdog's two keys beside everything the application keeps: it reads
// what the application wrote, and its write of one key changes nothing else,
// not even an entry neither of them can read.
TEST_F(DefaultsFileTest, StoringOneKeyKeepsTheRestOfTheApplicationsFile) {
  const QString domain = QStringLiteral("org.example.watchdog-file");
  auto defaults = UserDefaults::suite(domain);
  ASSERT_TRUE(defaults);
  const QVariantMap kept{
      {"onboardingDone", true},
      {"voice", QByteArray("\x00\xff{", 3)},
      {"gain", -0.0},
      {"nothing", std::numeric_limits<double>::quiet_NaN()},
      {"count", qlonglong(9007199254740993LL)},
      {"name", QString::fromUtf8("Caf\xc3\xa9")},
      {"saved", QVariantList{QVariantMap{{"pitch", 1.5}}, QStringList{"a"}}},
  };
  for (auto it = kept.begin(); it != kept.end(); ++it) ASSERT_TRUE(defaults->set(it.value(), it.key()));
  ASSERT_TRUE(defaults->set(false, "watchdogCleanExit"));
  const std::string path = pathOf("org.example.watchdog-file");
  // An entry a later version might write: nobody here can read it.
  {
    DefaultsFile::Contents contents = DefaultsFile::read(path);
    ASSERT_EQ(contents.state, DefaultsFile::Contents::State::read);
    contents.entries["future"] = Json{{"type", "date"}, {"value", 12}};
    ASSERT_TRUE(DefaultsFile::write(path, contents.entries));
  }

  DefaultsFile::Contents contents = DefaultsFile::read(path);
  ASSERT_EQ(contents.state, DefaultsFile::Contents::State::read);
  const auto flag = DefaultsFile::decode(contents.entries.at("watchdogCleanExit"));
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag, Value{false});
  EXPECT_FALSE(DefaultsFile::truthOf(*flag));
  const auto gain = DefaultsFile::decode(contents.entries.at("gain"));
  ASSERT_TRUE(gain && std::holds_alternative<double>(gain->held));
  EXPECT_TRUE(std::signbit(std::get<double>(gain->held)));
  EXPECT_EQ(DefaultsFile::decode(contents.entries.at("count")), Value{std::int64_t(9007199254740993LL)});

  const Json before = contents.entries;
  contents.entries["watchdogRecoveries"] = DefaultsFile::encode(Value{Value::Array{Value{1.7e9}, Value{1.7e9 + 0.25}}});
  ASSERT_TRUE(DefaultsFile::write(path, contents.entries));
  Json after = DefaultsFile::read(path).entries;
  EXPECT_EQ(after["future"], before["future"]);
  after.erase("watchdogRecoveries");
  EXPECT_EQ(after, before);

  // The application reads the watchdog's write with its types, and its own
  // values as they were (the unreadable one goes aside on its side).
  auto reread = UserDefaults::suite(domain);
  EXPECT_EQ(reread->arrayForKey("watchdogRecoveries"), (QVariantList{1.7e9, 1.7e9 + 0.25}));
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    const QVariant read = reread->objectForKey(it.key());
    if (it.key() == "nothing") {
      EXPECT_TRUE(std::isnan(read.toDouble()));
    } else if (it.key() == "saved") {
      EXPECT_EQ(read, QVariant(QVariantList{QVariantMap{{"pitch", 1.5}}, QVariantList{"a"}}));
    } else {
      EXPECT_EQ(read, it.value());
    }
  }
}

TEST_F(DefaultsFileTest, AWriteReplacesTheFileWholeAndKeepsItsPermissions) {
  const std::string path = pathOf("org.example.modes");
  // The folder is made; a new file gets the usual permissions.
  ASSERT_TRUE(DefaultsFile::write(path, Json{{"a", DefaultsFile::encode(Value{true})}}));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const ino_t first = info.st_ino;
  ASSERT_TRUE(DefaultsFile::write(path, Json{{"a", DefaultsFile::encode(Value{false})}}));
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_NE(info.st_ino, first) << "renamed into place, not rewritten";
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(QDir(QString::fromStdString(DefaultsFile::storageDirectory())).entryList(QDir::Files),
            QStringList{"org.example.modes.json"})
      << "no temporary left behind";

  // A file that is not an object is damaged; a missing one is not.
  EXPECT_EQ(DefaultsFile::read(pathOf("org.example.none")).state, DefaultsFile::Contents::State::missing);
  for (const char* text : {"", "[1]", "{\"a\":", "not json"}) {
    QFile damaged(QString::fromStdString(pathOf("org.example.damaged")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write(text);
    damaged.close();
    EXPECT_EQ(DefaultsFile::read(pathOf("org.example.damaged")).state, DefaultsFile::Contents::State::damaged)
        << text;
  }
}

}  // namespace
