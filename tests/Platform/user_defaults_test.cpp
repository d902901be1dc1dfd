/*
 * Runs UserDefaults against real files in a private home: typed values, suites, other domains,
 * replacement by rename, changes from another process, damaged content and failed writes. Values
 * are compared as text made by describe, so a child process can print what it reads and the parent
 * can compare the lines. The test binary is its own child: with the role variable set, a static
 * initialiser runs the role and exits before main. Parent and child must name the same standard
 * domain and share the table of typed cases, or their texts cannot match.
 */
#include "Foundation/UserDefaults.h"
#include "PrivateHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace {

const char* const kAppDomain = "org.example.defaults-test";
const char* const kRoleVariable = "USER_DEFAULTS_TEST_ROLE";

// A value with its type, as text, so that two processes can be compared.
QString describe(const QVariant& value) {
  // The switch goes by the stored type, not by what the value could convert to, so true and 1 give
  // bool:true and integer:1. A plain int would fall through to the default and read other:int,
  // which shows a store that did not widen it to 64 bits.
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool() ? "bool:true" : "bool:false";
    case QMetaType::LongLong:
      return "integer:" + QString::number(value.toLongLong());
    case QMetaType::Double: {
      char buffer[40];
      // to_chars writes the shortest text that parses back to the same double, so 0.1 stays 0.1
      // and no digits are lost. It adds no terminating null, hence the length taken from the end
      // pointer.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.toDouble()).ptr;
      return "double:" + QString::fromLatin1(buffer, int(end - buffer));
    }
    case QMetaType::QString:
      return "string:" + value.toString();
    case QMetaType::QByteArray:
      // Hex keeps zero bytes and bytes that are not text intact on their way through printf and
      // the pipe.
      return "data:" + QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::QVariantList: {
      QStringList parts;
      for (const QVariant& element : value.toList()) parts << describe(element);
      return "array[" + parts.join(",") + "]";
    }
    case QMetaType::QVariantMap: {
      QStringList parts;
      const QVariantMap map = value.toMap();
      // QVariantMap iterates in key order, so the text does not depend on the order of insertion:
      // empty comes before list in the nested case.
      for (auto it = map.begin(); it != map.end(); ++it) parts << it.key() + "=" + describe(it.value());
      return "dictionary{" + parts.join(",") + "}";
    }
    case QMetaType::UnknownType:
      return "absent";
    default:
      return QString("other:") + value.typeName();
  }
}

// A value as handed to set, and the UTF-8 text describe must give once the store has settled its
// type. The two can differ in type: 0.7f is stored as a double and reads 0.699999988079071.
struct TypedCase {
  const char* key;
  QVariant value;
  const char* described;
};

// The row order matters, because the child prints one line for each row and the parent joins its
// expected lines in the same order. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// it would come back changed if integers passed through one. The bytes case gives its length of 4
// because the data begins with a null.
std::vector<TypedCase> typedCases() {
  return {
      {"flag", true, "bool:true"},
      {"off", false, "bool:false"},
      {"zero", 0, "integer:0"},
      {"one", 1, "integer:1"},
      {"big", qlonglong(9007199254740993LL), "integer:9007199254740993"},
      {"lowest", std::numeric_limits<qlonglong>::min(), "integer:-9223372036854775808"},
      {"unsigned", 7u, "integer:7"},
      {"whole double", 1.0, "double:1"},
      {"tenth", 0.1, "double:0.1"},
      {"float", 0.7f, "double:0.699999988079071"},
      {"minus zero", -0.0, "double:-0"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "double:nan"},
      {"infinity", -std::numeric_limits<double>::infinity(), "double:-inf"},
      {"yes text", "yes", "string:yes"},
      {"unicode", QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x99"), "string:Caf\xc3\xa9 \xe2\x80\x99"},
      {"bytes", QByteArray("\x00\xff{\"", 4), "data:00ff7b22"},
      {"no bytes", QByteArray(), "data:"},
      {"doubles", QVariantList{1.0, 2.5, 1e300}, "array[double:1,double:2.5,double:1e+300]"},
      {"strings", QStringList{"a", "b"}, "array[string:a,string:b]"},
      {"nested",
       QVariantMap{{"list", QVariantList{true, 3, "x", QByteArray("z")}}, {"empty", QVariantMap{}}},
       "dictionary{empty=dictionary{},list=array[bool:true,integer:3,string:x,data:7a]}"},
  };
}

// What a child process does; it ends before the tests run.
int runChild(const char* role) {
  // The name set by the parent's fixture lives in the parent's memory only, so the child sets it
  // again before it asks for the standard object.
  UserDefaults::setStandardDomainName(kAppDomain);
  UserDefaults& defaults = UserDefaults::standard();
  if (std::string(role) == "read") {
    for (const auto& c : typedCases()) std::printf("%s\n", qPrintable(describe(defaults.objectForKey(c.key))));
    return 0;
  }
  if (std::string(role) == "change") {
    // This role prints nothing, so the parent expects an empty string from it.
    defaults.set(QVariantList{1.5}, "shared");
    defaults.removeObject("gone");
    return 0;
  }
  // An unknown role ends with a non-zero code, which runChildProcess reports as a failed child.
  return 2;
}

// Initialised before main, so in a child no test is ever started. std::exit flushes stdout, which
// is how the lines printed by the role reach the parent. In a normal run the variable is absent
// and this is just 0.
[[maybe_unused]] const int childRole = [] {
  if (const char* role = std::getenv(kRoleVariable)) std::exit(runChild(role));
  return 0;
}();

// Starts this same executable with a role and returns what it printed. The environment is copied
// at the time of the call, so variables this process has set by then reach the child too.
QString runChildProcess(const char* role) {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kRoleVariable, role);
  child.setProcessEnvironment(environment);
  // On Linux this link names the running binary, so the child is found whatever the working
  // directory is.
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()), {});
  // Failure gets a text of its own because an empty string is the good result of the change role.
  // It covers a child that did not start, one still running after 30 seconds and one with a
  // non-zero exit code.
  if (!child.waitForFinished(30000) || child.exitCode() != 0) return "child failed";
  return QString::fromUtf8(child.readAllStandardOutput());
}

// Tells a replaced file from a rewritten one: writing in place keeps the inode, while a rename
// brings in the inode of the new file. The result is 0 when stat fails.
ino_t inodeOf(const QString& path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A file that cannot be opened reads as empty, so this alone does not tell a missing file from an
// empty one.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class UserDefaultsTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so home_ exists before this runs and is not shared.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    UserDefaults::setStandardDomainName(kAppDomain);
  }

  // Asked for on each call and not stored, because the tests of failed writes change
  // XDG_CONFIG_HOME halfway and then need the new folder.
  QString folder() const { return UserDefaults::storageDirectory(); }
  QString fileOf(const QString& domain) const { return folder() + "/" + domain + ".json"; }
  // Hidden entries are listed too, so a leftover temporary file whose name starts with a dot would
  // show up.
  QStringList filesInFolder() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System); }

  PrivateHome home_;
};

}  // namespace

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesAcrossARestart) {
  UserDefaults& defaults = UserDefaults::standard();
  // Checked before the first value is written, so a store outside the private home is reported
  // first.
  EXPECT_TRUE(folder().startsWith(home_.path() + "/config/"));
  QStringList expected;
  for (const auto& c : typedCases()) {
    ASSERT_TRUE(defaults.set(c.value, c.key)) << c.key;
    // Read back in this process, the value already has the type it will have on disk.
    EXPECT_EQ(describe(defaults.objectForKey(c.key)), QString::fromUtf8(c.described)) << c.key;
    expected << QString::fromUtf8(c.described);
  }
  // The child shares no memory with this process, so its lines show what the file holds. Each line
  // it prints ends in a newline, hence the one added after the join.
  EXPECT_EQ(runChildProcess("read"), expected.join("\n") + "\n");
}

TEST_F(UserDefaultsTest, TypedReads) {
  UserDefaults& d = UserDefaults::standard();
  struct Case {
    QVariant stored;
    bool asBool;
    qlonglong asInteger;
    double asDouble;
    std::optional<QString> asString;
  };
  // The typed reads convert by rule: -2.75 as an integer is cut toward zero to -2, and 1e300 is
  // held at the largest qlonglong. Text is parsed with spaces around it allowed, so " 12 " gives
  // 12 but keeps its spaces as a string; text that is no number gives 0. A bool has numeric forms
  // but no string form, and data and arrays give false, 0 and no string.
  const Case cases[] = {
      {QVariant(), false, 0, 0.0, std::nullopt},
      {true, true, 1, 1.0, std::nullopt},
      {false, false, 0, 0.0, std::nullopt},
      {42, true, 42, 42.0, "42"},
      {0, false, 0, 0.0, "0"},
      {-2.75, true, -2, -2.75, "-2.75"},
      {1e300, true, std::numeric_limits<qlonglong>::max(), 1e300, "1e+300"},
      {"YES", true, 0, 0.0, "YES"},
      {"true", true, 0, 0.0, "true"},
      {"no", false, 0, 0.0, "no"},
      {" 12 ", true, 12, 12.0, " 12 "},
      {"3.5", true, 3, 3.5, "3.5"},
      {QByteArray("1"), false, 0, 0.0, std::nullopt},
      {QVariantList{1}, false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.stored).toStdString());
    // All cases share one key, so each also replaces a value of another kind. The first sets an
    // invalid value on a key that does not exist yet, which must do no harm.
    d.set(c.stored, "k");
    EXPECT_EQ(d.boolForKey("k"), c.asBool);
    EXPECT_EQ(d.integerForKey("k"), c.asInteger);
    EXPECT_EQ(d.doubleForKey("k"), c.asDouble);
    EXPECT_EQ(d.stringForKey("k"), c.asString);
  }

  d.set(QStringList{"a", "b"}, "list");
  d.set(QVariantList{"a", 1}, "mixed");
  d.set(QVariantMap{{"a", "b"}}, "map");
  d.set(QByteArray("bytes"), "data");
  // stringArrayForKey is all or nothing: the list "a", 1 gives no result because of its one
  // integer, while arrayForKey returns both elements.
  EXPECT_EQ(d.stringArrayForKey("list"), (QStringList{"a", "b"}));
  EXPECT_FALSE(d.stringArrayForKey("mixed").has_value());
  EXPECT_EQ(d.arrayForKey("mixed")->size(), 2);
  EXPECT_FALSE(d.arrayForKey("map").has_value());
  EXPECT_EQ(d.dictionaryForKey("map"), (QVariantMap{{"a", "b"}}));
  EXPECT_FALSE(d.dictionaryForKey("list").has_value());
  EXPECT_EQ(d.dataForKey("data"), QByteArray("bytes"));
  EXPECT_FALSE(d.dataForKey("list").has_value());

  // A type the defaults cannot hold is refused and changes nothing.
  EXPECT_FALSE(d.set(QPoint(1, 2), "data"));
  // This is 2^64 - 1, which no qlonglong can hold. It is refused, not wrapped to -1, whereas the
  // small unsigned 7 in the typed cases is accepted as an integer.
  EXPECT_FALSE(d.set(std::numeric_limits<qulonglong>::max(), "data"));
  // One element that cannot be stored refuses the whole list, so no shortened list is written.
  EXPECT_FALSE(d.set(QVariantList{QPoint(1, 2)}, "data"));
  EXPECT_EQ(d.dataForKey("data"), QByteArray("bytes"));
  // An invalid value removes the key, as removeObject does.
  d.set(QVariant(), "data");
  EXPECT_FALSE(d.objectForKey("data").isValid());
  d.removeObject("map");
  EXPECT_FALSE(d.objectForKey("map").isValid());
  EXPECT_FALSE(QString::fromUtf8(readFile(fileOf(kAppDomain))).contains("\"map\""));
}

TEST_F(UserDefaultsTest, SuitesAreTheirOwnDomains) {
  // The suite's name begins with the whole name of the standard domain, so a match by prefix would
  // mix up the two.
  auto suite = UserDefaults::suite("org.example.defaults-test.snapshot");
  auto other = UserDefaults::suite("local.other");
  ASSERT_TRUE(suite && other);
  UserDefaults::standard().set("standard", "theme");
  suite->set("suite", "theme");
  EXPECT_EQ(UserDefaults::standard().stringForKey("theme"), "standard");
  EXPECT_EQ(suite->stringForKey("theme"), "suite");
  EXPECT_FALSE(other->objectForKey("theme").isValid());
  EXPECT_EQ(suite->domainName(), "org.example.defaults-test.snapshot");
  // Two objects of one suite share its values at once.
  EXPECT_EQ(UserDefaults::suite("org.example.defaults-test.snapshot")->stringForKey("theme"), "suite");
  EXPECT_TRUE(QFile::exists(fileOf("org.example.defaults-test.snapshot")));

  // Names that cannot name a domain of their own, or would leave the folder.
  for (const char* bad : {"", kAppDomain, "..", "../escape", "a/b", ".hidden"}) {
    EXPECT_EQ(UserDefaults::suite(bad), nullptr) << bad;
  }
  UserDefaults::standard().removePersistentDomain("../config");
  // Taken as a path, this name leaves the folder and, where that folder is called UserDefaults,
  // comes back to the standard domain's existing file. It must be refused for its form, not for
  // want of a file.
  EXPECT_FALSE(UserDefaults::standard().persistentDomain("../UserDefaults/" + QString(kAppDomain)).has_value());
  EXPECT_TRUE(QFile::exists(fileOf(kAppDomain)));
}

TEST_F(UserDefaultsTest, ReadingAndRemovingOtherDomains) {
  UserDefaults& defaults = UserDefaults::standard();
  // A domain that was never written gives no value at all, which differs from an empty dictionary.
  EXPECT_FALSE(defaults.persistentDomain("local.lumbrovaskelin").has_value());

  auto legacy = UserDefaults::suite("local.lumbrovaskelin");
  legacy->set(false, "autoMode");
  // These bytes happen to be JSON text, yet they must come back as data and not be parsed into a
  // dictionary.
  legacy->set(QByteArray("{\"pitch\":4}"), "voice");
  legacy->set(QVariantList{1.0, 2.0}, "watchdogRecoveries");
  const auto domain = defaults.persistentDomain("local.lumbrovaskelin");
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(describe(*domain),
            "dictionary{autoMode=bool:false,voice=data:" + QString::fromLatin1(QByteArray("{\"pitch\":4}").toHex()) +
                ",watchdogRecoveries=array[double:1,double:2]}");

  // The new dictionary replaces the whole domain and is not merged into it: voice is gone
  // afterwards because only autoMode was given. The suite object opened earlier must see this at
  // once.
  EXPECT_TRUE(defaults.setPersistentDomain({{"autoMode", true}}, "local.lumbrovaskelin"));
  EXPECT_EQ(describe(legacy->objectForKey("autoMode")), "bool:true");
  EXPECT_FALSE(legacy->objectForKey("voice").isValid());

  defaults.set(1, "kept");
  defaults.removePersistentDomain("local.lumbrovaskelin");
  EXPECT_FALSE(QFile::exists(fileOf("local.lumbrovaskelin")));
  EXPECT_FALSE(defaults.persistentDomain("local.lumbrovaskelin").has_value());
  // The suite object outlives its domain's removal and must not go on serving the values it had
  // before.
  EXPECT_FALSE(legacy->objectForKey("autoMode").isValid());
  EXPECT_EQ(defaults.integerForKey("kept"), 1);

  // Removing the standard domain empties it in this process and on disk.
  defaults.removePersistentDomain(kAppDomain);
  EXPECT_FALSE(defaults.objectForKey("kept").isValid());
  EXPECT_FALSE(QFile::exists(fileOf(kAppDomain)));
  // The child prints absent once for each missing key, so the count equals the number of rows. A
  // failed child would count 0.
  EXPECT_EQ(runChildProcess("read").count("absent"), int(typedCases().size()));
}

TEST_F(UserDefaultsTest, EveryWriteIsOnDiskAtOnceThroughARename) {
  UserDefaults& defaults = UserDefaults::standard();
  defaults.set("first", "a");
  const QString path = fileOf(kAppDomain);
  QFile before(path);
  ASSERT_TRUE(before.open(QIODevice::ReadOnly));  // a reader that opened the old file
  // Read through a second handle, so that the open reader stays at the start of the file and can
  // still deliver the whole old text later.
  const QByteArray oldContent = readFile(path);
  const ino_t oldInode = inodeOf(path);

  defaults.set(QVariantList{0.5, 0.25}, "b");
  // A new file took the old one's place; the open reader still sees the complete old text.
  EXPECT_NE(inodeOf(path), oldInode);
  EXPECT_EQ(before.readAll(), oldContent);
  const QJsonObject onDisk = QJsonDocument::fromJson(readFile(path)).object();
  // Each key in the file maps to an object with a type and a value, so the text sits one level
  // below the key.
  EXPECT_EQ(onDisk.value("a").toObject().value("value").toString(), "first");
  EXPECT_TRUE(onDisk.contains("b"));

  // Taken afresh because set has just replaced the file; against the first inode, the check after
  // the removal would pass even if the removal had written in place.
  const ino_t afterSet = inodeOf(path);
  defaults.removeObject("a");
  EXPECT_NE(inodeOf(path), afterSet);
  EXPECT_FALSE(QJsonDocument::fromJson(readFile(path)).object().contains("a"));
  EXPECT_EQ(filesInFolder(), QStringList{QString(kAppDomain) + ".json"});  // no temporary left behind
}

TEST_F(UserDefaultsTest, ChangesByAnotherProcessAreSeen) {
  UserDefaults& defaults = UserDefaults::standard();
  defaults.set("old", "shared");
  defaults.set(true, "gone");
  // This read comes before the child runs, so the old value has been seen here and the later read
  // has to notice the change on disk.
  EXPECT_EQ(defaults.stringForKey("shared"), "old");
  ASSERT_EQ(runChildProcess("change"), "");
  EXPECT_EQ(describe(defaults.objectForKey("shared")), "array[double:1.5]");
  EXPECT_FALSE(defaults.objectForKey("gone").isValid());
  // Writing next keeps the other process's change.
  defaults.set(2, "mine");
  // The whole domain is compared so that gone is covered too: writing mine must not bring back the
  // key the other process removed.
  EXPECT_EQ(describe(*defaults.persistentDomain(kAppDomain)), "dictionary{mine=integer:2,shared=array[double:1.5]}");
}

TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsKeptAside) {
  // The whole file is unreadable in each case: no JSON at all, text cut off after a comma, an
  // array where an object is needed, and an empty file. The second holds a complete entry for a,
  // yet that entry must read as absent too.
  const QByteArray damaged[] = {
      "not json",
      "{\"a\":{\"type\":\"string\",\"value\":\"x\"},",
      "[1,2]",
      "",
  };
  int n = 0;
  for (const QByteArray& content : damaged) {
    SCOPED_TRACE(content.toStdString());
    // Each case gets a domain of its own, damaged.0 to damaged.3, so exactly one file set aside is
    // expected for each.
    const QString name = "damaged." + QString::number(n++);
    // The file is planted by hand before the store has written anything, so the folder may not
    // exist yet.
    QDir().mkpath(folder());
    QFile file(fileOf(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    auto suite = UserDefaults::suite(name);
    EXPECT_FALSE(suite->objectForKey("a").isValid());
    EXPECT_FALSE(suite->persistentDomain(name).has_value());
    const QStringList aside = QDir(folder()).entryList({name + ".json.damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFile(folder() + "/" + aside[0]), content);

    // The domain works again, and the damaged copy stays as it was.
    EXPECT_TRUE(suite->set("fresh", "a"));
    EXPECT_EQ(suite->stringForKey("a"), "fresh");
    EXPECT_EQ(readFile(folder() + "/" + aside[0]), content);
  }
}

// One value that cannot be read costs that value only: it reads as absent,
// is kept in a file beside the domain, and every other key survives.
TEST_F(UserDefaultsTest, UnreadableValueIsKeptAsideAndTheRestSurvives) {
  struct Bad {
    const char* name;
    const char* json;  // the value stored under "bad"
  };
  // A value that does not fit its tag is unreadable, not converted: 1.5 tagged as integer is not
  // cut to 1, and 3 tagged as bool is not taken as true. The array holds one good element, but the
  // whole array is set aside instead of being returned one element short.
  const Bad cases[] = {
      {"unknown type", R"({"type":"date","value":0})"},
      {"integer written as 1.5", R"({"type":"integer","value":1.5})"},
      {"bad base64", R"({"type":"data","value":"***"})"},
      {"bool of another kind", R"({"type":"bool","value":3})"},
      {"untagged", "5"},
      {"array with one bad element", R"({"type":"array","value":[{"type":"bool","value":true},{"type":"x"}]})"},
  };
  // Four good entries of different types, which must all survive next to the bad one. The text
  // e30= is base64 for the two bytes {}, as the read of voice below expects.
  const QByteArray good = R"("onboardingDone":{"type":"bool","value":true},)"
                          R"("theme":{"type":"string","value":"dark"},)"
                          R"("voice":{"type":"data","value":"e30="},)"
                          R"("savedVoices":{"type":"array","value":[{"type":"integer","value":3}]})";
  int n = 0;
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    const QString name = "partly." + QString::number(n++);
    QDir().mkpath(folder());
    QFile file(fileOf(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{" + good + R"(,"bad":)" + bad.json + "}");
    file.close();

    auto suite = UserDefaults::suite(name);
    EXPECT_FALSE(suite->objectForKey("bad").isValid());
    EXPECT_TRUE(suite->boolForKey("onboardingDone"));
    EXPECT_EQ(suite->stringForKey("theme"), "dark");
    EXPECT_EQ(suite->dataForKey("voice"), QByteArray("{}"));
    EXPECT_EQ(describe(suite->objectForKey("savedVoices")), "array[integer:3]");
    // The file as a whole is valid here, so it must not be moved aside as a damaged one would be.
    EXPECT_EQ(QDir(folder()).entryList({name + ".json.damaged-*"}, QDir::Files), QStringList());

    // The value, as it was, in a file of its own.
    const QStringList aside = QDir(folder()).entryList({name + ".json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const QJsonObject kept = QJsonDocument::fromJson(readFile(folder() + "/" + aside[0])).object();
    EXPECT_EQ(kept.keys(), QStringList{"bad"});
    // The value is wrapped in an object because a QJsonDocument has an object or array at its
    // root, and the untagged case is a bare 5. Compact output has sorted keys and no spaces, as
    // the literals in the table do, so the texts can be compared directly.
    EXPECT_EQ(QJsonDocument(QJsonObject{{"v", kept.value("bad")}}).toJson(QJsonDocument::Compact),
              "{\"v\":" + QByteArray(bad.json) + "}");

    // The domain no longer holds it, so another process (or the next launch)
    // reads the good keys and sets nothing aside again.
    EXPECT_FALSE(QJsonDocument::fromJson(readFile(fileOf(name))).object().contains("bad"));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(fileOf(name))).object().keys().size(), 4);
    EXPECT_TRUE(suite->set("fresh", "bad"));
    EXPECT_EQ(suite->stringForKey("bad"), "fresh");
    EXPECT_EQ(suite->stringForKey("theme"), "dark");
    // Still one file: storing a good value under the same key sets nothing aside.
    EXPECT_EQ(QDir(folder()).entryList({name + ".json.unreadable-*"}, QDir::Files).size(), 1);
  }
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndRetried) {
  // The configuration folder's place is taken by a file, so nothing can be written.
  const QString blocked = home_.path() + "/blocked";
  QFile blocker(blocked);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // From here on folder() and fileOf() follow the blocked place, and the suite is opened only
  // after the change.
  qputenv("XDG_CONFIG_HOME", blocked.toUtf8());
  auto suite = UserDefaults::suite("retry.suite");
  EXPECT_FALSE(suite->set(7, "k"));
  EXPECT_EQ(suite->integerForKey("k"), 7);  // kept in memory, not lost
  EXPECT_FALSE(suite->synchronize());

  // With the blocking file gone, the folder can be created. No set follows, so the k found on disk
  // can only come from the value kept in memory.
  ASSERT_TRUE(QFile::remove(blocked));
  EXPECT_TRUE(suite->synchronize());
  EXPECT_TRUE(QJsonDocument::fromJson(readFile(fileOf("retry.suite"))).object().contains("k"));
}

TEST_F(UserDefaultsTest, AFailedRemovalIsReportedAndRetried) {
  // As above: a file in the configuration folder's place, so writes fail
  // (even for root) and the values wait in memory.
  const QString blocked = home_.path() + "/blocked";
  QFile blocker(blocked);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  qputenv("XDG_CONFIG_HOME", blocked.toUtf8());
  auto suite = UserDefaults::suite("removal.suite");
  EXPECT_FALSE(suite->set(1, "removed"));
  EXPECT_FALSE(suite->set(2, "cleared"));
  EXPECT_FALSE(suite->set(3, "kept"));

  // The key has never reached the disk, but the removal still reports false, because the write
  // that would record it fails.
  EXPECT_FALSE(suite->removeObject("removed"));
  EXPECT_FALSE(suite->set(QVariant(), "cleared"));  // an invalid value removes the key
  EXPECT_FALSE(suite->objectForKey("removed").isValid());
  EXPECT_FALSE(suite->objectForKey("cleared").isValid());

  ASSERT_TRUE(QFile::remove(blocked));
  EXPECT_TRUE(suite->synchronize());
  // The retry must write the present state of memory, not repeat the earlier sets: removed and
  // cleared were set while writes failed, and must not appear now.
  const QJsonObject onDisk = QJsonDocument::fromJson(readFile(fileOf("removal.suite"))).object();
  EXPECT_EQ(onDisk.keys(), QStringList{"kept"});
  // Once written, removing again succeeds, and a key that is not there is no failure.
  EXPECT_TRUE(suite->removeObject("kept"));
  EXPECT_TRUE(suite->removeObject("never"));
  EXPECT_FALSE(QJsonDocument::fromJson(readFile(fileOf("removal.suite"))).object().contains("kept"));
}
