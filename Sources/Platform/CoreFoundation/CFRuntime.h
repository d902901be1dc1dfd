#pragma once
// Inside the shim: the common head of every object. Each object type derives
// from it alone, so a CFTypeRef points at this head.
#include <atomic>

#include "CoreFoundation/CFBase.h"

struct __CFObject {
  explicit __CFObject(CFTypeID typeID, bool constant = false) : typeID(typeID), constant(constant) {}
  virtual ~__CFObject() = default;
  virtual bool equals(const __CFObject& other) const = 0;
  virtual CFHashCode hash() const = 0;

  std::atomic<CFIndex> retainCount{1};
  const CFTypeID typeID;
  const bool constant;  // made once, shared, never freed
};

inline const __CFObject* CFObjectFromRef(CFTypeRef ref) { return static_cast<const __CFObject*>(ref); }

enum : CFTypeID { kCFStringTypeID = 7, kCFUUIDTypeID = 27 };
