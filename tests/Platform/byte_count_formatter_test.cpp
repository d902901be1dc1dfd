#include "Foundation/ByteCountFormatter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Case {
  qint64 bytes;
  const char* text;
};

TEST(ByteCountFormatter, FileStyleUsesDecimalUnits) {
  const Case cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1024, "1 KB"},  // binary units would read 1 KB too, so see the next rows
      {1499, "1 KB"},
      {1501, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},  // rounding reaches the next unit: never "1000 KB"
      {1'000'000, "1 MB"},
      {1'048'576, "1 MB"},  // 1 MiB is 1.05 MB: one digit, rounded
      {1'250'000, "1.2 MB"},
      {337'397'185, "337.4 MB"},
      {999'960'000, "1 GB"},
      {1'000'000'000, "1 GB"},
      {1'500'000'000, "1.5 GB"},
      {1'234'567'890, "1.23 GB"},
      {2'000'000'000'000, "2 TB"},
      {-999, "-999 bytes"},
      {std::numeric_limits<qint64>::max(), "9.22 EB"},
      {std::numeric_limits<qint64>::min(), "-9.22 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteCountFormatter::string(c.bytes).toStdString(), c.text) << c.bytes << " bytes";
  }
}

}  // namespace
