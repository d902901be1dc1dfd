#pragma once
// A folder of its own under $TMPDIR (or /tmp), removed with everything in it
// when the object goes; for tests that write files a path must name.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

class TemporaryFolder {
 public:
  explicit TemporaryFolder(const char* prefix = "ombrelin-test") {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
