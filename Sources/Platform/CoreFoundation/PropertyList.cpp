/*
 * Turns XML property lists into a tree of Value objects, using Expat's callbacks. An opening tag
 * either pushes a container frame or starts collecting text; the closing tag builds the value and
 * attach hands it to the enclosing container, or makes it the root. The first error is kept and
 * turns later element callbacks into no-ops, since the stack may no longer match the open
 * elements. A file is read whole into memory and then takes the same path as text.
 */
#include "CoreFoundation/PropertyList.h"

#include <expat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plist {

// Searches in file order, so the first entry wins when a key occurs twice. The pointer leads into
// this Value and lasts only while the dictionary is left unchanged.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Dictionary) return nullptr;
  for (const auto& [k, v] : dictionary)
    if (k == key) return &v;
  return nullptr;
}

const std::string* Value::findString(std::string_view key) const {
  const Value* v = find(key);
  // Dates and data also keep their content in text, so the kind must be checked before it is
  // passed off as a string.
  return v != nullptr && v->kind == Kind::String ? &v->text : nullptr;
}

namespace {

constexpr int kMaxDepth = 128;  // bundles nest a few levels; refuse hostile files

// Appends to out and may leave part of the data there when it returns false.
bool decodeBase64(std::string_view in, std::string& out) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') break;
    int d = digit(c);
    if (d < 0) return false;
    // Six bits arrive per character and a byte leaves once eight are waiting. For "TWE=", 19 and
    // 22 make 1238 with 12 bits waiting; shifted right by 4 that is 77, 'M'. Adding 4 leaves 10
    // bits and yields 97, 'a'. The last two bits are dropped. Bits already used stay in the upper
    // part, and the 0xFF mask hides them.
    bits = (bits << 6) | uint32_t(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xFF));
    }
  }
  return true;
}

// The result is a view into the argument's storage. Only numbers are trimmed; strings and keys
// keep their white space.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

// Holds the state of one parse and never resets it, so each document needs a fresh Parser, as
// parseXml makes.
class Parser {
 public:
  std::optional<Value> run(std::string_view text, std::string* error) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == nullptr) return fail(error, "out of memory");
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Parser::onStart, &Parser::onEnd);
    XML_SetCharacterDataHandler(p, &Parser::onText);
    bool ok = XML_Parse(p, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
    // A reason recorded by the handlers is more precise than Expat's and is kept. Line number and
    // error code must be read before the parser is freed.
    if (!ok && error_.empty()) {
      std::ostringstream msg;
      msg << "XML error at line " << XML_GetCurrentLineNumber(p) << ": " << XML_ErrorString(XML_GetErrorCode(p));
      error_ = msg.str();
    }
    XML_ParserFree(p);
    // Both tests are needed: stopWith does not halt Expat, so well-formed XML that is no valid
    // property list still ends with ok true.
    if (!ok || !error_.empty()) return fail(error, error_);
    if (!root_) return fail(error, "the property list holds no value");
    return std::move(root_);
  }

 private:
  struct Frame {
    Value value;
    // Set by a closing <key> and consumed by attach, so it is filled only between a key and its
    // value.
    std::optional<std::string> pendingKey;  // dictionaries only
  };

  static std::optional<Value> fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return std::nullopt;
  }

  void stopWith(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

  // Expat takes plain function pointers, so these static functions recover the parser from the
  // user data set in run.
  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Parser*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char* name) { static_cast<Parser*>(self)->end(name); }
  static void onText(void* self, const XML_Char* s, int len) {
    auto* parser = static_cast<Parser*>(self);
    // Expat may deliver one text in several pieces, hence the append. Text outside a collecting
    // element, such as indentation, is dropped.
    if (parser->collecting_) parser->text_.append(s, size_t(len));
  }

  void start(std::string_view name) {
    if (!error_.empty()) return;
    if (collecting_) return stopWith("element <" + std::string(name) + "> inside a text value");
    // Counts every open element, including <plist> and the innermost value, so the 129th level is
    // refused.
    if (++depth_ > kMaxDepth) return stopWith("property list nested too deeply");
    // Pushes no frame, so the value inside it is attached as the root.
    if (name == "plist") return;
    if (name == "dict" || name == "array") {
      Frame f;
      f.value.kind = name == "dict" ? Value::Kind::Dictionary : Value::Kind::Array;
      stack_.push_back(std::move(f));
      return;
    }
    if (name == "key" || name == "string" || name == "integer" || name == "real" || name == "date" ||
        name == "data") {
      collecting_ = true;
      text_.clear();
      return;
    }
    // Nothing to collect: the element name is the value, and end builds it.
    if (name == "true" || name == "false") return;
    stopWith("unknown element <" + std::string(name) + ">");
  }

  void end(std::string_view name) {
    if (!error_.empty()) return;
    --depth_;
    collecting_ = false;
    Value v;
    if (name == "plist") return;
    if (name == "dict" || name == "array") {
      // The stack cannot be empty here: Expat reports only matching end tags, and without an
      // earlier error each open container has pushed its frame.
      Frame f = std::move(stack_.back());
      stack_.pop_back();
      if (f.pendingKey) return stopWith("key \"" + *f.pendingKey + "\" has no value");
      return attach(std::move(f.value));
    }
    if (name == "key") {
      if (stack_.empty() || stack_.back().value.kind != Value::Kind::Dictionary)
        return stopWith("<key> outside a dictionary");
      if (stack_.back().pendingKey) return stopWith("two keys in a row");
      stack_.back().pendingKey = text_;
      return;
    }
    if (name == "string" || name == "date") {
      v.kind = name == "string" ? Value::Kind::String : Value::Kind::Date;
      v.text = text_;
    } else if (name == "integer") {
      std::string s(trimmed(text_));
      char* endp = nullptr;
      // strtoll reports overflow only through errno and never clears it, so an older error would
      // otherwise reject a good number. 9223372036854775808 is refused this way.
      errno = 0;
      v.kind = Value::Kind::Integer;
      v.integer = std::strtoll(s.c_str(), &endp, 10);
      // An empty text needs its own test, because endp then also points at the terminator. "12x"
      // stops at the 'x' and fails.
      if (s.empty() || *endp != '\0' || errno != 0) return stopWith("bad integer \"" + s + "\"");
      // Lets a reader that wants a number use real for both kinds.
      v.real = double(v.integer);
    } else if (name == "real") {
      std::string s(trimmed(text_));
      char* endp = nullptr;
      v.kind = Value::Kind::Real;
      v.real = std::strtod(s.c_str(), &endp);
      if (s.empty() || *endp != '\0') return stopWith("bad real \"" + s + "\"");
    } else if (name == "data") {
      v.kind = Value::Kind::Data;
      if (!decodeBase64(text_, v.text)) return stopWith("bad base64 data");
    } else if (name == "true" || name == "false") {
      v.kind = Value::Kind::Boolean;
      v.boolean = name == "true";
    }
    attach(std::move(v));
  }

  // For <dict><key>A</key><integer>5</integer></dict>, the 5 finds the dictionary's frame on top
  // with pendingKey "A" and is stored as that pair. When the dictionary closes, its frame is
  // already popped, so it becomes the root.
  void attach(Value v) {
    if (stack_.empty()) {
      if (root_) return stopWith("more than one top-level value");
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.kind == Value::Kind::Array) {
      parent.value.array.push_back(std::move(v));
      return;
    }
    if (!parent.pendingKey) return stopWith("dictionary value without a key");
    parent.value.dictionary.emplace_back(std::move(*parent.pendingKey), std::move(v));
    // Moving the string out leaves the optional engaged, so without the reset the next <key> would
    // be refused as a second key in a row.
    parent.pendingKey.reset();
  }

  // Open containers only, outermost first; depth_ also counts the other elements.
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string text_;
  std::string error_;
  bool collecting_ = false;
  int depth_ = 0;
};

}  // namespace

std::optional<Value> parseXml(std::string_view text, std::string* error) { return Parser().run(text, error); }

std::optional<Value> readXmlFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream all;
  all << in.rdbuf();
  return parseXml(all.str(), error);
}

}  // namespace plist
