#pragma once
// Reading XML property lists (the Info.plist of a bundle). Only what bundles
// hold: dictionaries, arrays, strings, numbers, booleans, dates and data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plist {

struct Value {
  enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

  Kind kind = Kind::String;
  std::string text;     // String and Date as written; Data decoded from base64
  int64_t integer = 0;  // Integer
  double real = 0;      // Real (and Integer, converted)
  bool boolean = false;
  std::vector<Value> array;
  std::vector<std::pair<std::string, Value>> dictionary;  // in file order

  // The value under key in a dictionary, or null (also for other kinds).
  const Value* find(std::string_view key) const;
  // The string under key, or null when absent or not a string.
  const std::string* findString(std::string_view key) const;
};

// On failure, nullopt and a sentence in *error (when given).
std::optional<Value> parseXml(std::string_view text, std::string* error = nullptr);
std::optional<Value> readXmlFile(const std::string& path, std::string* error = nullptr);

}  // namespace plist
