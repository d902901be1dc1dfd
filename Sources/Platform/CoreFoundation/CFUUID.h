#pragma once
// UUIDs as reference-counted objects and as plain 16-byte values.
#include "CoreFoundation/CFString.h"

extern "C" {

struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
static_assert(sizeof(CFUUIDBytes) == 16);

CFTypeID CFUUIDGetTypeID();

// Null unless the text is exactly "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in
// hexadecimal digits of either case.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef allocator, CFStringRef text);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);
CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef allocator, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11,
                                UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15);
// One shared object per value, never freed.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15);

// All-zero bytes for null.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
// Upper-case text in the form CFUUIDCreateFromString reads; null for null.
CFStringRef CFUUIDCreateString(CFAllocatorRef allocator, CFUUIDRef uuid);

}  // extern "C"

inline bool operator==(const CFUUIDBytes& a, const CFUUIDBytes& b) {
  const UInt8* x = &a.byte0;
  const UInt8* y = &b.byte0;
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}
