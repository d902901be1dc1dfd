/*
 * Exercises StagedFolder on real directories: a replacement is written beside the target, moved
 * into its place by swap and made final by commit, while leaving the scope without a commit undoes
 * it. The fixture gives each test a fresh parent folder, so listing that parent, hidden entries
 * included, shows whatever was left behind. Crashes are imitated by writing folders with staging
 * names by hand before the next staging or sweep. placeIfAbsent is the variant that gives way to a
 * target already there.
 */
#include "StagedFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

class StagedFolderTest : public ::testing::Test {
 protected:
  QString target() const { return dir_.filePath("Previews"); }

  // Makes missing parent folders too, so writing a file into a folder that is not there creates
  // the folder. A failed ASSERT returns from this helper only; the test goes on.
  static void write(const QString& path, const QByteArray& text) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  // The marker text keeps a missing file apart from an empty one.
  static QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
  }
  // Everything in the parent folder, hidden entries too.
  QStringList entries() const {
    return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

  QTemporaryDir dir_;
};

TEST_F(StagedFolderTest, ASwapReplacesTheTargetWholeAndCommitDropsTheOldOne) {
  write(target() + "/a.caf", "old");
  {
    StagedFolder staged(target());
    // A sibling of the target lies on the same file system, so a rename can put it in place.
    EXPECT_EQ(QFileInfo(staged.path()).path(), dir_.path());
    write(staged.path() + "/b.caf", "new");
    EXPECT_EQ(read(target() + "/a.caf"), "old");  // untouched while staging
    staged.swap();
    EXPECT_EQ(read(target() + "/b.caf"), "new");
    EXPECT_FALSE(QFileInfo::exists(target() + "/a.caf"));
    EXPECT_EQ(entries().size(), 2);  // the target and the old one, kept aside
    staged.commit();
  }
  EXPECT_EQ(entries(), QStringList{"Previews"});
  EXPECT_EQ(QDir(target()).entryList(QDir::Files), QStringList{"b.caf"});
}

// Whatever step fails, the target is as it was and nothing is left beside it.
TEST_F(StagedFolderTest, AFailureAtAnyStepLeavesTheOldFolderIntact) {
  struct Case {
    const char* what;
    void (*fail)(StagedFolder&);
  };
  const Case cases[] = {
      {"fails while staging", [](StagedFolder&) {}},
      {"the staged folder cannot be put in place",
       [](StagedFolder& staged) {
         // With the staged folder gone, the swap has nothing to put in place and must throw.
         ASSERT_TRUE(QDir(staged.path()).removeRecursively());
         EXPECT_THROW(staged.swap(), StagedFolder::Error);
       }},
      {"a later step fails after the swap", [](StagedFolder& staged) { staged.swap(); }},
  };
  // Written once for the whole loop, so each case also depends on the one before having restored
  // it.
  write(target() + "/a.caf", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope matters: the undo happens in the destructor, before the checks below.
      StagedFolder staged(target());
      write(staged.path() + "/b.caf", "new");
      c.fail(staged);
    }
    EXPECT_EQ(entries(), QStringList{"Previews"});
    EXPECT_EQ(QDir(target()).entryList(QDir::Files), QStringList{"a.caf"});
    EXPECT_EQ(read(target() + "/a.caf"), "old");
  }
  // With no target before, an undone swap leaves none.
  ASSERT_TRUE(QDir(target()).removeRecursively());
  {
    StagedFolder staged(target());
    staged.swap();
  }
  EXPECT_EQ(entries(), QStringList());
}

TEST_F(StagedFolderTest, StagingSweepsWhatACrashLeftButNotWhatIsInUse) {
  write(target() + "/a.caf", "current");
  write(dir_.filePath(".Previews.new-crashed/x.caf"), "x");
  write(dir_.filePath(".Previews.old-crashed/y.caf"), "y");
  write(dir_.filePath("Previews.new-earlier/x.caf"), "x");  // the form earlier versions used
  write(dir_.filePath("Previews.old-earlier/y.caf"), "y");
  write(dir_.filePath(".Other.new-1/z.caf"), "z");  // another target's
  // Stays alive while the second staging starts, so its folder counts as in use.
  std::optional<StagedFolder> inUse(std::in_place, target());
  write(inUse->path() + "/busy.caf", "busy");

  StagedFolder staged(target());
  EXPECT_EQ(read(inUse->path() + "/busy.caf"), "busy");
  QStringList expected{".Other.new-1", "Previews", QFileInfo(inUse->path()).fileName(),
                       QFileInfo(staged.path()).fileName()};
  // The staged names are known only at run time, so the list is sorted to match entries().
  expected.sort();
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(read(target() + "/a.caf"), "current");
}

// A crash between a swap's two renames leaves no target, only the old folder
// aside: the next staging puts it back.
TEST_F(StagedFolderTest, StagingPutsBackATargetACrashLeftAside) {
  write(dir_.filePath(".Previews.old-crashed/a.caf"), "old");
  write(dir_.filePath(".Previews.new-crashed/b.caf"), "new");
  StagedFolder::sweep(target());
  EXPECT_EQ(entries(), QStringList{"Previews"});
  EXPECT_EQ(read(target() + "/a.caf"), "old");
}

TEST_F(StagedFolderTest, PlacingIfAbsentKeepsAFolderAlreadyThere) {
  {
    StagedFolder first(target());
    write(first.path() + "/model", "first");
    EXPECT_TRUE(first.placeIfAbsent());
  }
  {
    StagedFolder second(target());
    write(second.path() + "/model", "second");
    // The loser's staged copy must vanish with its scope.
    EXPECT_FALSE(second.placeIfAbsent());
  }
  EXPECT_EQ(entries(), QStringList{"Previews"});
  EXPECT_EQ(read(target() + "/model"), "first");
}

}  // namespace
