#pragma once
// The file form of the user defaults, without Qt, so that the crash watchdog
// (a small program of its own) reads and writes the very files UserDefaults
// does. A domain is one JSON object in <storage folder>/<domain>.json; every
// value is tagged with its type, {"type": ..., "value": ...}:
//   "bool" (true/false), "integer" (a whole JSON number), "double" (a number,
//   or "nan", "inf", "-inf", "-0"), "string", "data" (base64), "array" (of
//   tagged values), "dictionary" (an object of tagged values).
// Files are replaced whole: written to a temporary file beside, flushed to
// disk, then renamed over the old one, so a reader sees either file complete.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace DefaultsFile {

using Json = nlohmann::json;

// Bytes, told apart from text.
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

struct Value {
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value>;
  std::variant<bool, std::int64_t, double, std::string, Data, Array, Dictionary> held;

  bool operator==(const Value&) const = default;
};

// A value's tagged form, and back; nullopt for anything that is not one
// (an unknown type, a malformed value, an element of either).
Json encode(const Value& value);
std::optional<Value> decode(const Json& tagged);

// The Bool a value reads as: Bool as it is, numbers when not zero, text
// "yes"/"true" (any case) or a number other than zero; false for the rest.
bool truthOf(const Value& value);

struct Contents {
  enum class State { missing, read, damaged };
  State state = State::missing;
  // The tagged entries by key, as in the file (none unless read).
  Json entries = Json::object();
};

// A missing file is not damaged; one that is not a JSON object is.
Contents read(const std::string& path);

// The file's text for these entries.
std::string serialize(const Json& entries);

// Replaces the file with these entries (the folder is made when missing).
// false with a sentence in *error (when given) if it is not on disk.
bool write(const std::string& path, const Json& entries, std::string* error = nullptr);

// A free name beside `path`: path + suffix + UTC time stamp (+ "-n").
std::string besideName(const std::string& path, std::string_view suffix);

// A domain name becomes a file name: it must not leave the folder.
bool validDomainName(std::string_view name);

// The folder of the domain files: $XDG_CONFIG_HOME/UserDefaults, or
// $HOME/.config/UserDefaults without it.
std::string storageDirectory();

// A domain's file in storageDirectory() (the name unchecked).
std::string domainPath(std::string_view name);

}  // namespace DefaultsFile
