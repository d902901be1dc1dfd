#pragma once
// A property value computed by the server for one read: plain bytes, a list
// of fixed-size entries, or a string handed out as a new CFString. The same
// value answers the has, size and data queries, so they always agree.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CoreAudio/AudioHardwareBase.h"
#include "CoreFoundation/CFString.h"

namespace hal {

struct PropertyValue {
  enum class Kind { Bytes, List, String };
  Kind kind = Kind::Bytes;
  std::vector<unsigned char> bytes;
  UInt32 entrySize = 0;  // List
  std::string text;      // String (UTF-8)

  template <typename T>
  static PropertyValue of(const T& value) {
    PropertyValue v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
  }
  template <typename T>
  static PropertyValue list(const std::vector<T>& values) {
    PropertyValue v;
    v.kind = Kind::List;
    v.entrySize = sizeof(T);
    v.bytes.resize(sizeof(T) * values.size());
    if (!values.empty()) std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
    return v;
  }
  static PropertyValue string(std::string text) {
    PropertyValue v;
    v.kind = Kind::String;
    v.text = std::move(text);
    return v;
  }

  UInt32 size() const { return kind == Kind::String ? UInt32(sizeof(CFStringRef)) : UInt32(bytes.size()); }

  // Fills a caller's buffer: too small is '!siz', except that a list gives as
  // many whole entries as fit.
  OSStatus copyOut(UInt32* ioSize, void* out) const {
    if (ioSize == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
    if (kind == Kind::List) {
      UInt32 n = std::min<UInt32>(*ioSize / entrySize, UInt32(bytes.size() / entrySize));
      if (n > 0) std::memcpy(out, bytes.data(), size_t(n) * entrySize);
      *ioSize = n * entrySize;
      return kAudioHardwareNoError;
    }
    if (*ioSize < size()) return kAudioHardwareBadPropertySizeError;
    if (kind == Kind::String) {
      CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
      std::memcpy(out, &s, sizeof(s));
    } else {
      std::memcpy(out, bytes.data(), bytes.size());
    }
    *ioSize = size();
    return kAudioHardwareNoError;
  }
};

// Wildcards match anything, on either side.
inline bool addressesMatch(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  auto same = [](UInt32 x, UInt32 y, UInt32 wild) { return x == y || x == wild || y == wild; };
  return same(a.mSelector, b.mSelector, kAudioObjectPropertySelectorWildcard) &&
         same(a.mScope, b.mScope, kAudioObjectPropertyScopeWildcard) &&
         same(a.mElement, b.mElement, kAudioObjectPropertyElementWildcard);
}

}  // namespace hal
