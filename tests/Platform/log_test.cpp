// The log's lines on standard error: each whole and on its own line, however
// long, and none below the level OMBRELIN_LOG names.
#include "Log/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TemporaryFolder.h"

namespace {

TEST(Log, LinesAtOrAboveTheLevelGoOutWhole) {
  // Before the first line: the level is read once.
  setenv("OMBRELIN_LOG", "warning", 1);
  TemporaryFolder folder;
  const std::string path = (folder.path() / "stderr").string();
  std::fflush(stderr);
  const int saved = dup(fileno(stderr));
  ASSERT_NE(std::freopen(path.c_str(), "w", stderr), nullptr);
  const std::string longText(2000, 'x');
  Log::debug("left out %d", 1);
  Log::info("left out %d", 2);
  Log::warning("user defaults: %s could not be read", "a.json");
  Log::error("long: %s", longText.c_str());
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);

  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "user defaults: a.json could not be read\nlong: " + longText + "\n");
}

}  // namespace
