/*
 * Converts UUIDs between text, sixteen plain bytes and reference-counted objects. Parsing and
 * formatting both go through CFString and use the same byte order, so text made here reads back to
 * the same value. The creating functions allocate a new object on each call, while the constant
 * variant looks in a locked, process-wide table first. The byte loops walk from byte0 as through
 * an array, so CFUUIDBytes must stay sixteen adjacent bytes.
 */
#include "CoreFoundation/CFUUID.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "CoreFoundation/CFRuntime.h"

struct __CFUUID final : __CFObject {
  explicit __CFUUID(const CFUUIDBytes& bytes, bool constant = false)
      : __CFObject(kCFUUIDTypeID, constant), bytes(bytes) {}
  bool equals(const __CFObject& other) const override { return bytes == static_cast<const __CFUUID&>(other).bytes; }
  // Folds the bytes in order, so the position of a byte matters as well as its value. It covers
  // exactly the bytes equals compares, which keeps equal UUIDs on equal hashes.
  CFHashCode hash() const override {
    CFHashCode h = 0;
    const UInt8* b = &bytes.byte0;
    for (int i = 0; i < 16; ++i) h = h * 131 + b[i];
    return h;
  }

  const CFUUIDBytes bytes;
};

namespace {

// Returns -1 for anything but a hexadecimal digit, a dash or the terminator included, which the
// parser uses to refuse misplaced characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CFUUIDBytes bytesOf(UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8,
                    UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  return CFUUIDBytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
}

}  // namespace

CFTypeID CFUUIDGetTypeID() { return kCFUUIDTypeID; }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
  // Gives null for a null reference or an object that is not a string, so both fail here without a
  // separate check.
  const char* s = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  if (s == nullptr || std::strlen(s) != 36) return nullptr;
  CFUUIDBytes bytes{};
  UInt8* out = &bytes.byte0;
  int n = 0;
  // i moves by one over a dash and by two over a digit pair. The groups have 8, 4, 4, 4 and 12
  // digits, all even, so a pair in valid text never straddles a dash, and the 32 digits fill
  // exactly 16 bytes.
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return nullptr;
      ++i;
      continue;
    }
    const int hi = hexValue(s[i]);
    const int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // "3F" gives 3 * 16 + 15 = 63.
    out[n++] = UInt8(hi * 16 + lo);
    i += 2;
  }
  return new __CFUUID(bytes);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(bytes); }

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                UInt8 b13, UInt8 b14, UInt8 b15) {
  return new __CFUUID(bytesOf(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15));
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                         UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  const CFUUIDBytes bytes = bytesOf(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
  static std::mutex mutex;
  static auto* constants = new std::vector<const __CFUUID*>();  // a handful; never freed
  // Search and insertion share one lock, so two threads cannot both add the same value and callers
  // may rely on getting one object per value.
  std::lock_guard<std::mutex> lock(mutex);
  for (const __CFUUID* uuid : *constants)
    if (uuid->bytes == bytes) return uuid;
  auto* uuid = new __CFUUID(bytes, true);
  constants->push_back(uuid);
  return uuid;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid == nullptr ? CFUUIDBytes{} : uuid->bytes; }

CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid) {
  if (uuid == nullptr) return nullptr;
  static const char digits[] = "0123456789ABCDEF";
  // 32 digits, four dashes and the terminator make 37.
  char text[37];
  const UInt8* b = &uuid->bytes.byte0;
  int p = 0;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 lands at text positions 8, 13, 18 and 23, where
    // CFUUIDCreateFromString expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[p++] = '-';
    text[p++] = digits[b[i] >> 4];
    text[p++] = digits[b[i] & 15];
  }
  text[p] = '\0';
  return CFStringCreateWithCString(allocator, text, kCFStringEncodingUTF8);
}
