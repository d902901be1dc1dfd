/*
 * Gives plug-in interface tables their COM result codes, interface IDs passed by value, and the
 * IUnknown identifier both as raw bytes and as a CFUUID object.
 */
#pragma once
// The IUnknown-style calls that head every plug-in interface table.
#include "CoreFoundation/CFUUID.h"

using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

// Failure codes have the top bit set, so they are negative as signed 32-bit values: 0x80000004
// becomes -2147483644. S_FALSE is nonzero yet not negative, so test the sign.
enum : HRESULT {
  S_OK = 0,
  S_FALSE = 1,
  E_NOTIMPL = HRESULT(0x80000001u),
  E_OUTOFMEMORY = HRESULT(0x80000002u),
  E_INVALIDARG = HRESULT(0x80000003u),
  E_NOINTERFACE = HRESULT(0x80000004u),
  E_POINTER = HRESULT(0x80000005u),
  E_FAIL = HRESULT(0x80000008u),
};

// 00000000-0000-0000-C000-000000000046
inline constexpr CFUUIDBytes IUnknownUUIDBytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// These bytes must match IUnknownUUIDBytes, or the two forms would name different interfaces.
#define IUnknownUUID                                                                                   \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, \
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
