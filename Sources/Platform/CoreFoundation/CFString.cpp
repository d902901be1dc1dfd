/*
 * Builds immutable string objects from caller text and hands the text back out as C strings. Text
 * enters through makeString or the constant-string table, and both run utf16LengthOf, so every
 * stored string is well-formed UTF-8 whose UTF-16 length is already known. The reading functions
 * first pass their argument through asString, so null and objects of another type take the same
 * early exit. Nothing changes a string after construction, which is what lets copies share one
 * object and lets inner pointers be handed out.
 */
#include "CoreFoundation/CFString.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CoreFoundation/CFRuntime.h"

struct __CFString final : __CFObject {
  __CFString(std::string text, CFIndex utf16Length, bool constant = false)
      : __CFObject(kCFStringTypeID, constant), utf8(std::move(text)), utf16Length(utf16Length) {}
  // The cast is unchecked, so the caller must already know that other is a string. Texts are
  // compared byte by byte, without Unicode normalisation.
  bool equals(const __CFObject& other) const override {
    return utf8 == static_cast<const __CFString&>(other).utf8;
  }
  // Hashes the same bytes that equals compares, so equal strings have equal hashes.
  CFHashCode hash() const override { return std::hash<std::string>{}(utf8); }

  const std::string utf8;
  // Worked out by the creator before construction and stored, so asking for the length never
  // rescans the text. It must always belong to utf8.
  const CFIndex utf16Length;
};

namespace {

// UTF-16 length of well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF), or -1 when it is not well-formed.
CFIndex utf16LengthOf(std::string_view text) {
  // Decodes one sequence per round. For example E2 82 AC starts with code 2, grows to 0x82 and
  // then 0x20AC, and adds one unit; F0 9F 98 80 gives 0x1F600 and adds two.
  CFIndex units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
      extra = 0;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return -1;
    }
    // Must come before the loop that reads the continuation bytes. With three bytes of text, i = 1
    // and extra = 2, the last byte would be at index 3, so the text is refused.
    if (i + extra >= text.size()) return -1;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return -1;
      code = (code << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, which is overlong, and ED
    // A0 80 decodes to the surrogate 0xD800.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return -1;
    units += code >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

// Callers hand in CFTypeRefs they were given (qualifiers, property values):
// anything that is not a string reads as no string at all.
const __CFString* asString(CFStringRef string) {
  return string != nullptr && CFGetTypeID(string) == kCFStringTypeID ? string : nullptr;
}

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

CFStringRef makeString(std::string_view text, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
  // Bytes from 0x80 up may be valid UTF-8 but are not ASCII, so they are refused before the
  // general check.
  if (encoding == kCFStringEncodingASCII && !isAscii(text)) return nullptr;
  const CFIndex length = utf16LengthOf(text);
  if (length < 0) return nullptr;
  // The object starts with a retain count of one, which belongs to the caller.
  return new __CFString(std::string(text), length);
}

}  // namespace

CFTypeID CFStringGetTypeID() { return kCFStringTypeID; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return makeString(std::string_view(text), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex byteCount, CFStringEncoding encoding,
                                    Boolean) {
  if (byteCount < 0 || (bytes == nullptr && byteCount > 0)) return nullptr;
  // bytes may be null here, so no view is built from it. With a supported encoding the result is
  // an empty string, not null.
  if (byteCount == 0) return makeString(std::string_view(), encoding);
  return makeString(std::string_view(reinterpret_cast<const char*>(bytes), size_t(byteCount)), encoding);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  if (asString(string) == nullptr) return nullptr;
  // An immutable string needs no second object: the copy is the same one with another reference,
  // which the caller must release.
  return static_cast<CFStringRef>(CFRetain(string));
}

CFIndex CFStringGetLength(CFStringRef string) {
  string = asString(string);
  return string == nullptr ? 0 : string->utf16Length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // The result leaves out the terminator. Three euro signs have length 3 and give 9 for UTF-8,
  // while CFStringGetCString needs a buffer of 10.
  if (length < 0) return -1;
  // One UTF-16 unit never takes more than three UTF-8 bytes (a pair takes four).
  return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  string = asString(string);
  if (string == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return false;
  if (encoding == kCFStringEncodingASCII && !isAscii(string->utf8)) return false;
  // The terminator counts too, so "abc" needs a bufferSize of 4. The cast to size_t relies on the
  // earlier check that bufferSize is positive.
  if (string->utf8.size() + 1 > size_t(bufferSize)) return false;
  std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  string = asString(string);
  if (string == nullptr) return nullptr;
  // Pure ASCII text has the same bytes in both encodings, so the stored text can serve either
  // request without conversion.
  if (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && isAscii(string->utf8)))
    return string->utf8.c_str();
  return nullptr;
}

CFStringRef __CFStringMakeConstantString(const char* text) {
  if (text == nullptr) return nullptr;
  static std::mutex mutex;
  static auto* constants = new std::unordered_map<std::string, const __CFString*>();  // never freed
  // Held across both lookup and insertion. Otherwise two threads asking for the same new text
  // could each make an object, and constants could no longer be shared per text.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = constants->find(text);
  if (found != constants->end()) return found->second;
  CFIndex length = utf16LengthOf(text);
  // Malformed text is not remembered, so each call with it is checked again and returns null.
  if (length < 0) return nullptr;
  auto* string = new __CFString(text, length, true);
  constants->emplace(text, string);
  return string;
}
