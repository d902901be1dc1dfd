/*
 * Turns values into tagged JSON and back, and moves whole domain files between memory and disk
 * with plain POSIX calls. Reading leaves the entries tagged, so a caller can decode them one at a
 * time; writing passes the text from serialize through a temporary file. encode and decode recurse
 * through arrays and dictionaries, and one bad element makes decode refuse the whole value around
 * it. The naming helpers work out where a domain's file lives and which name beside it is free.
 * The one thing that changes between calls is the counter that keeps temporary names apart.
 */
#include "Foundation/DefaultsFile.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DefaultsFile {

namespace {

Json tagged(const char* type, Json value) { return Json{{"type", type}, {"value", std::move(value)}}; }

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes as one 24-bit number and cuts it into four 6-bit digits: "Man" becomes "TWFu",
// "Ma" becomes "TWE=" and "M" becomes "TQ==".
std::string toBase64(const std::string& bytes) {
  std::string text;
  // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // char may be signed, so each byte goes through uint8_t first; otherwise 0xFF would widen to
    // all ones and overwrite its neighbours.
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) text += kBase64[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    text += kBase64[(n >> 18) & 63];
    text += kBase64[(n >> 12) & 63];
    text += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    text += kBase64[(n >> 18) & 63];
    text += kBase64[(n >> 12) & 63];
    text += kBase64[(n >> 6) & 63];
    text += '=';
  }
  return text;
}

// Strict: the standard alphabet only, padding optional but, when there, one
// or two "=" that end a text of a multiple of four characters.
std::optional<std::string> fromBase64(const std::string& text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else if (c == '=' && text.size() % 4 == 0 &&
             (i + 1 == text.size() || (i + 2 == text.size() && text[i + 1] == '=')))
      break;
    else
      return std::nullopt;
    // `bits` holds the digits not yet turned into bytes and `count` how many bits are waiting.
    // After "TW" 12 bits wait: one byte, "M", goes out and 4 bits stay for the next digit.
    bits = (bits << 6) | uint32_t(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += char((bits >> count) & 0xff);
      bits &= (1u << count) - 1;
    }
  }
  return bytes;
}

// The whole number a JSON number stands for, if it is one within 64 bits.
std::optional<std::int64_t> wholeNumber(const Json& value) {
  // The parser stores non-negative literals as unsigned, and is_number_integer() is true for them
  // as well, so they are told apart here and checked against the signed range below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exact as a double but one past the largest 64-bit integer, so the upper bound is
    // exclusive while -2^63 still fits. NaN fails the comparison, 3.0 passes as 3 and 3.5 is
    // refused.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
    return std::int64_t(d);
  }
  return std::nullopt;
}

// One overload for each type Value can hold; std::visit does not compile for a type that none of
// them accepts.
struct Encoder {
  Json operator()(bool b) const { return tagged("bool", b); }
  Json operator()(std::int64_t n) const { return tagged("integer", n); }
  Json operator()(double d) const {
    // JSON numbers carry neither non-finite values nor the sign of zero.
    if (std::isnan(d)) return tagged("double", "nan");
    if (std::isinf(d)) return tagged("double", d > 0 ? "inf" : "-inf");
    if (d == 0 && std::signbit(d)) return tagged("double", "-0");
    return tagged("double", d);
  }
  Json operator()(const std::string& s) const { return tagged("string", s); }
  Json operator()(const Data& d) const { return tagged("data", toBase64(d.bytes)); }
  Json operator()(const Value::Array& a) const {
    Json array = Json::array();
    for (const Value& element : a) array.push_back(encode(element));
    return tagged("array", std::move(array));
  }
  Json operator()(const Value::Dictionary& m) const {
    Json object = Json::object();
    for (const auto& [key, element] : m) object[key] = encode(element);
    return tagged("dictionary", std::move(object));
  }
};

}  // namespace

Json encode(const Value& value) { return std::visit(Encoder{}, value.held); }

// The tag and the shape of the value must agree: a "bool" whose value is 1 matches no branch and
// ends at the last nullopt. Members other than "type" and "value" are ignored.
std::optional<Value> decode(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto typeAt = json.find("type");
  if (typeAt == json.end() || !typeAt->is_string()) return std::nullopt;
  const std::string& type = typeAt->get_ref<const std::string&>();
  const auto valueAt = json.find("value");
  if (valueAt == json.end()) return std::nullopt;
  const Json& value = *valueAt;
  if (type == "bool" && value.is_boolean()) return Value{value.get<bool>()};
  if (type == "integer") {
    const auto whole = wholeNumber(value);
    if (!whole) return std::nullopt;
    return Value{*whole};
  }
  // A whole JSON number is fine here, so 2 reads as 2.0, just as "integer" takes 2.0 and gives 2.
  if (type == "double") {
    if (value.is_number()) return Value{value.get<double>()};
    if (!value.is_string()) return std::nullopt;
    const std::string& special = value.get_ref<const std::string&>();
    if (special == "nan") return Value{std::numeric_limits<double>::quiet_NaN()};
    if (special == "inf") return Value{std::numeric_limits<double>::infinity()};
    if (special == "-inf") return Value{-std::numeric_limits<double>::infinity()};
    if (special == "-0") return Value{-0.0};
    return std::nullopt;
  }
  if (type == "string" && value.is_string()) return Value{value.get<std::string>()};
  if (type == "data" && value.is_string()) {
    auto bytes = fromBase64(value.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return Value{Data{std::move(*bytes)}};
  }
  if (type == "array" && value.is_array()) {
    Value::Array array;
    for (const Json& element : value) {
      auto decoded = decode(element);
      if (!decoded) return std::nullopt;
      array.push_back(std::move(*decoded));
    }
    return Value{std::move(array)};
  }
  if (type == "dictionary" && value.is_object()) {
    Value::Dictionary map;
    for (const auto& [key, element] : value.items()) {
      auto decoded = decode(element);
      if (!decoded) return std::nullopt;
      map.emplace(key, std::move(*decoded));
    }
    return Value{std::move(map)};
  }
  return std::nullopt;
}

// Text is trimmed and lower-cased, and then has to be a number from end to end: " Yes " and "0.5"
// are true, while "0", "12abc" and blank text are false.
bool truthOf(const Value& value) {
  if (const bool* b = std::get_if<bool>(&value.held)) return *b;
  if (const auto* n = std::get_if<std::int64_t>(&value.held)) return *n != 0;
  if (const double* d = std::get_if<double>(&value.held)) return *d != 0;
  if (const std::string* s = std::get_if<std::string>(&value.held)) {
    size_t first = s->find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return false;
    std::string text = s->substr(first, s->find_last_not_of(" \t\n\r\f\v") - first + 1);
    // std::tolower is undefined for negative arguments other than EOF, which bytes above 0x7F
    // would be where char is signed.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (text == "yes" || text == "true") return true;
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so `end` has to reach the end of the text
    // or "12abc" would count as 12.
    return end == text.c_str() + text.size() && number != 0;
  }
  return false;
}

Contents read(const std::string& path) {
  Contents contents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Anything but absence is a file that cannot be read.
    contents.state = errno == ENOENT ? Contents::State::missing : Contents::State::damaged;
    return contents;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the call before any byte arrives; that is no error, so the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      contents.state = Contents::State::damaged;
      return contents;
    }
    if (got == 0) break;
    text.append(buffer, size_t(got));
  }
  ::close(fd);
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. An
  // empty file parses that way too and so counts as damaged.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    contents.state = Contents::State::damaged;
    return contents;
  }
  contents.state = Contents::State::read;
  contents.entries = std::move(parsed);
  return contents;
}

std::string serialize(const Json& entries) {
  // Bytes that are not valid UTF-8 come out as the replacement character; the default error
  // handler would throw. Json keeps its keys sorted, so equal entries give equal text.
  return entries.dump(4, ' ', false, Json::error_handler_t::replace) + '\n';
}

// The rename is the last step, so a failure before it leaves the old file as it was, and each
// failure after the temporary file is created tries to remove that file.
bool write(const std::string& path, const Json& entries, std::string* error) {
  const auto fail = [&](const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
    return false;
  };
  const std::string text = serialize(entries);
  const std::filesystem::path target(path);
  std::error_code made;
  // The error is not looked at here: without the folder the open below fails and reports the
  // reason.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), made);

  // The old file's permissions carry over; a new one gets the usual ones.
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  // The process id keeps programs apart and the counter keeps threads and calls within one program
  // apart. A leftover with the same name gives EEXIST, and the next number is tried.
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    // When a file is being replaced, the new one starts readable by its owner alone, so its
    // content is not exposed before the old mode is applied. A first file gets 0666 less the
    // umask.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return fail("could not create " + temporary, errno);
  }
  if (fd < 0) return fail("could not create " + temporary, EEXIST);
  const auto abandon = [&](const std::string& what) {
    // Saved first, because close and unlink may overwrite errno.
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(what, code);
  };
  // Unlike the mode given to open, fchmod is not cut down by the umask. The mask keeps the
  // permission bits and drops the file type.
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon("could not set the mode of " + temporary);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what was accepted.
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return abandon("could not write " + temporary);
    done += size_t(put);
  }
  // Flushed before the rename, or a crash could leave the final name on content that never reached
  // the disk.
  if (::fsync(fd) != 0) return abandon("could not flush " + temporary);
  // abandon() would not do here: it closes the descriptor, which must not be closed a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail("could not write " + temporary, code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fail("could not replace " + path, code);
  }
  return true;
}

std::string besideName(const std::string& path, std::string_view suffix) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = path + std::string(suffix) + stamp;
  std::string name = base;
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link also counts as taken. The numbers
  // start at "-2", and the name is found free, not reserved.
  for (int n = 2; ::lstat(name.c_str(), &info) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

bool validDomainName(std::string_view name) {
  // At most 200 characters (UTF-16 units, as the application counts them).
  size_t units = 0;
  // Counts from the first byte of each character: "é" is two bytes and one unit, while an emoji of
  // four bytes starting with 0xF0 is two units.
  for (unsigned char c : name) {
    if ((c & 0xc0) != 0x80) ++units;  // a character's first byte
    if (c >= 0xf0) ++units;           // beyond the BMP: two units
  }
  // Refusing a leading dot rules out "." and ".." as well as hidden files.
  return !name.empty() && units <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// "/a//b/./c/" as "/a/b/c": the form the application's home folder has.
std::string cleanPath(const std::string& path) {
  std::vector<std::string> parts;
  const bool absolute = !path.empty() && path.front() == '/';
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    // ".." takes back the part before it. At the root there is nothing to take back, so
    // "/a/../../b" gives "/b", while a relative "../a" keeps its "..".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string clean = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) clean += (i ? "/" : "") + parts[i];
  return clean.empty() ? "." : clean;
}

}  // namespace

std::string storageDirectory() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string folder;
  // An empty variable counts as unset. A set one is used as it stands; only the home folder is
  // cleaned.
  if (config && *config) {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = cleanPath(home && *home ? home : "/") + "/.config";
  }
  return folder + "/UserDefaults";
}

std::string domainPath(std::string_view name) { return storageDirectory() + "/" + std::string(name) + ".json"; }

}  // namespace DefaultsFile
