#pragma once
// The one logging path: a line on standard error, at a level. Lines below the
// level named by OMBRELIN_LOG ("debug", "info", "warning" or "error"; "info"
// when unset or unknown) are left out. Header-only, without Qt, for every
// layer and program. Any thread but a real-time one (it formats and writes):
// a line goes out in one write, so lines from several threads never mix.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Log {

enum class Level { debug, info, warning, error };

inline Level threshold() {
  static const Level level = [] {
    const char* name = std::getenv("OMBRELIN_LOG");
    if (name == nullptr) return Level::info;
    if (std::strcmp(name, "debug") == 0) return Level::debug;
    if (std::strcmp(name, "warning") == 0) return Level::warning;
    if (std::strcmp(name, "error") == 0) return Level::error;
    return Level::info;
  }();
  return level;
}

inline void writeLine(Level level, const char* format, va_list arguments) {
  if (level < threshold()) return;
  char small[512];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::string line;
  if (size_t(length) < sizeof small) {
    line.assign(small, size_t(length));
  } else {
    line.resize(size_t(length) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(size_t(length));
  }
  va_end(again);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

#define OMBRELIN_LOG_AT(name, level)                                      \
  [[gnu::format(printf, 1, 2)]] inline void name(const char* format, ...) { \
    va_list arguments;                                                    \
    va_start(arguments, format);                                          \
    writeLine(level, format, arguments);                                  \
    va_end(arguments);                                                    \
  }
OMBRELIN_LOG_AT(debug, Level::debug)
OMBRELIN_LOG_AT(info, Level::info)
OMBRELIN_LOG_AT(warning, Level::warning)
OMBRELIN_LOG_AT(error, Level::error)
#undef OMBRELIN_LOG_AT

}  // namespace Log
