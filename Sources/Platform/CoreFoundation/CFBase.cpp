/*
 * Each call maps the opaque reference to its object header with CFObjectFromRef and answers from
 * the count, type ID, equals or hash found there, handling null first.
 */
#include "CoreFoundation/CFBase.h"

#include "CoreFoundation/CFRuntime.h"

CFTypeRef CFRetain(CFTypeRef ref) {
  const __CFObject* object = CFObjectFromRef(ref);
  if (object != nullptr && !object->constant)
    const_cast<__CFObject*>(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void CFRelease(CFTypeRef ref) {
  const __CFObject* object = CFObjectFromRef(ref);
  if (object == nullptr || object->constant) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release ordering makes other threads' earlier writes visible before the delete.
  if (const_cast<__CFObject*>(object)->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef ref) {
  const __CFObject* object = CFObjectFromRef(ref);
  if (object == nullptr) return 0;
  return object->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef ref) {
  const __CFObject* object = CFObjectFromRef(ref);
  return object == nullptr ? 0 : object->typeID;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const __CFObject* x = CFObjectFromRef(a);
  const __CFObject* y = CFObjectFromRef(b);
  // The type check comes first so that equals only receives an object of its own type.
  return x->typeID == y->typeID && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef ref) {
  const __CFObject* object = CFObjectFromRef(ref);
  return object == nullptr ? 0 : object->hash();
}
