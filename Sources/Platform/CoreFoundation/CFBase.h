#pragma once
// A minimal CoreFoundation: reference-counted objects shared between the audio
// server and the plug-ins it loads. It lives in one shared library so that an
// object created on one side can be released on the other.
#include <cstdint>

#include "CoreFoundation/MacTypes.h"

extern "C" {

using CFTypeRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;

// Allocators are accepted for signature compatibility only; pass null.
using CFAllocatorRef = const struct __CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

using CFStringRef = const struct __CFString*;
using CFUUIDRef = const struct __CFUUID*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFPropertyListRef = CFTypeRef;

// Null-tolerant: retaining or releasing null does nothing. Objects made as
// constants (CFSTR, CFUUIDGetConstantUUIDWithBytes) ignore both.
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
// Same type and same value; two nulls are equal, null and an object are not.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);

}  // extern "C"
