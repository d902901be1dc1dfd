#pragma once
// Immutable strings held as UTF-8. Lengths are counted in UTF-16 code units,
// as the platform counts them.
#include "CoreFoundation/CFBase.h"

extern "C" {

using CFStringEncoding = UInt32;
enum : CFStringEncoding {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};

CFTypeID CFStringGetTypeID();

// Null when the text is null or not valid in the encoding (UTF-8 or ASCII).
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex byteCount,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);

CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text with its terminator; false (buffer untouched past size) when
// it does not fit or the text cannot be expressed in the encoding.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The string's own UTF-8 text (valid as long as the string), or null for
// another encoding the text cannot be given in directly.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

// A constant string for a literal, made once per distinct text and never freed.
CFStringRef __CFStringMakeConstantString(const char* text);

}  // extern "C"

#define CFSTR(text) __CFStringMakeConstantString("" text "")
