// libFuzzer target over the plug-in's property interface: random objects,
// selectors, scopes, qualifiers and buffer sizes, through the driver table.
// Every buffer is allocated at exactly the size the call is told, so the
// address sanitizer catches any read or write outside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "CoreAudio/AudioServerPlugIn.h"
#include "CoreFoundation/CFString.h"

extern "C" void* OmbrelinMic_Create(CFAllocatorRef, CFUUIDRef);

namespace {

// About half the selectors are drawn from this table and the rest are random 32-bit values. A
// selector newly handled by the plug-in should be added, because a random draw would almost never
// hit it.
const UInt32 kSelectors[] = {
    FourCC("bcls"), FourCC("clas"), FourCC("stdv"), FourCC("ownd"), FourCC("dev#"), FourCC("lmak"), FourCC("rsrc"),
    FourCC("uidd"), FourCC("lnam"), FourCC("uid "), FourCC("muid"), FourCC("tran"), FourCC("akin"), FourCC("clkd"),
    FourCC("ltnc"), FourCC("saft"), FourCC("sflt"), FourCC("dflt"), FourCC("hidn"), FourCC("livn"), FourCC("goin"),
    FourCC("nsrt"), FourCC("nsr#"), FourCC("stm#"), FourCC("ring"), FourCC("ctrl"), FourCC("dch2"), FourCC("srnd"),
    FourCC("sact"), FourCC("sdir"), FourCC("term"), FourCC("schn"), FourCC("sfmt"), FourCC("pft "), FourCC("sfma"),
    FourCC("pfta"), FourCC("gone"), FourCC("****"),
};
// The properties answered with a new CFString. The GetPropertyData case uses this list to decide
// what it must release, so a string property left out of it would leak at each successful read.
const UInt32 kStringSelectors[] = {FourCC("lmak"), FourCC("rsrc"), FourCC("lnam"), FourCC("uid "), FourCC("muid")};
const UInt32 kScopes[] = {FourCC("glob"), FourCC("inpt"), FourCC("outp"), FourCC("ptru"), FourCC("****")};
// The full set of results the calls may give; requireStatus stops the run on anything else. A new
// error code in the plug-in has to be added here too.
const OSStatus kStatuses[] = {
    kAudioHardwareNoError,          kAudioHardwareUnknownPropertyError, kAudioHardwareBadObjectError,
    kAudioHardwareBadPropertySizeError, kAudioHardwareIllegalOperationError, kAudioDeviceUnsupportedFormatError,
    kAudioHardwareUnsupportedOperationError,
};

void require(bool condition) {
  // A trap ends the process in all builds, where assert would vanish under NDEBUG, and the fuzzer
  // records the input as a crash.
  if (!condition) __builtin_trap();
}

void requireStatus(OSStatus status) {
  for (OSStatus known : kStatuses)
    if (status == known) return;
  __builtin_trap();
}

bool isString(UInt32 selector) {
  for (UInt32 s : kStringSelectors)
    if (s == selector) return true;
  return false;
}

struct Host {
  AudioServerPlugInHostInterface interface{};
  std::vector<std::pair<AudioObjectID, UInt64>> requests;
};
// The callback below becomes a plain function pointer and so cannot capture anything; it reaches
// the list of requests through this global. Static storage also keeps the interface's address
// valid for as long as the driver may call it.
Host gHostState;

AudioServerPlugInDriverRef driver() {
  // Created and initialized once, on the first input, and then shared by all later ones, so a rate
  // change made by one input is still in force for the next.
  static AudioServerPlugInDriverRef ref = [] {
    auto* d = static_cast<AudioServerPlugInDriverRef>(OmbrelinMic_Create(nullptr, kAudioServerPlugInTypeUUID));
    require(d != nullptr);
    gHostState.interface.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef, AudioObjectID device,
                                                               UInt64 action, void*) -> OSStatus {
      gHostState.requests.emplace_back(device, action);
      return 0;
    };
    require((*d)->Initialize(d, &gHostState.interface) == 0);
    return d;
  }();
  return ref;
}

// A buffer of exactly `size` bytes on the heap (null when size is 0).
struct Exact {
  // Size 0 is handled apart because malloc(0) may return a pointer that is not null.
  explicit Exact(size_t size) : size(size), bytes(size ? static_cast<unsigned char*>(std::malloc(size)) : nullptr) {}
  ~Exact() { std::free(bytes); }
  Exact(const Exact&) = delete;
  size_t size;
  unsigned char* bytes;
};

}  // namespace

// One input is a whole sequence of calls, so a set, the performed change and a later read can
// follow one another. When the bytes run out in the middle of a step, the provider returns the
// lowest value of each range and the step still completes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AudioServerPlugInDriverRef d = driver();
  AudioServerPlugInDriverInterface& t = **d;
  FuzzedDataProvider in(data, size);

  while (in.remaining_bytes() > 0) {
    const int call = in.ConsumeIntegralInRange(0, 5);
    const AudioObjectID object =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<AudioObjectID>(0, 6) : in.ConsumeIntegral<AudioObjectID>();
    AudioObjectPropertyAddress address{};
    address.mSelector = in.ConsumeBool() ? in.PickValueInArray(kSelectors) : in.ConsumeIntegral<UInt32>();
    address.mScope = in.ConsumeBool() ? in.PickValueInArray(kScopes) : in.ConsumeIntegral<UInt32>();
    address.mElement = in.ConsumeBool() ? 0 : in.ConsumeIntegral<UInt32>();
    const AudioObjectPropertyAddress* addressOrNull = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &address;

    // Qualifier: a UID translation gets a string reference (the contract
    // says it is one); anything else gets raw bytes.
    const UInt32 qualifierSize = in.ConsumeIntegralInRange<UInt32>(0, 16);
    Exact qualifier(qualifierSize);
    CFStringRef uid = nullptr;
    if (address.mSelector == FourCC("uidd")) {
      const std::string text = in.ConsumeRandomLengthString(40);
      if (in.ConsumeBool()) uid = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
      for (size_t i = 0; i < qualifierSize; ++i) qualifier.bytes[i] = 0;
      // The reference is copied only when it fits whole; a shorter qualifier holds zeros. Random
      // bytes would not do here, since translateUID follows the pointer.
      if (qualifierSize >= sizeof uid) std::memcpy(qualifier.bytes, &uid, sizeof uid);
    } else {
      for (size_t i = 0; i < qualifierSize; ++i) qualifier.bytes[i] = in.ConsumeIntegral<uint8_t>();
    }
    const void* qualifierOrNull = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : qualifier.bytes;

    const UInt32 bufferSize = in.ConsumeIntegralInRange<UInt32>(0, 600);
    Exact buffer(bufferSize);
    // Larger than any size accepted below, so a call that reports success without writing the size
    // fails the check on it.
    UInt32 produced = 0xDEADBEEF;

    switch (call) {
      case 0:
        t.HasProperty(d, object, 0, addressOrNull);
        break;
      case 1: {
        // Neither 0 nor 1, so a success that leaves the result unwritten is caught.
        Boolean settable = 7;
        const bool withOut = in.ConsumeIntegralInRange(0, 7) != 0;
        const OSStatus status = t.IsPropertySettable(d, object, 0, addressOrNull, withOut ? &settable : nullptr);
        requireStatus(status);
        if (status == 0) require(settable == 0 || settable == 1);
        break;
      }
      case 2: {
        const bool withOut = in.ConsumeIntegralInRange(0, 7) != 0;
        const OSStatus status = t.GetPropertyDataSize(d, object, 0, addressOrNull, qualifierSize, qualifierOrNull,
                                                      withOut ? &produced : nullptr);
        requireStatus(status);
        // A ranged stream description is a 40-byte format plus a 16-byte rate range, 56 bytes, and
        // the limit is seven of them, 392 bytes.
        if (status == 0) require(produced <= 56 * 7);
        break;
      }
      case 3: {
        const bool withOut = in.ConsumeIntegralInRange(0, 7) != 0;
        const bool withData = in.ConsumeIntegralInRange(0, 7) != 0;
        // A buffer of zero bytes still has an address the callee must not touch.
        unsigned char none;
        // With no room the callee still gets a real address, which tests a zero-size buffer apart
        // from a null data pointer.
        void* out = withData ? (buffer.bytes ? static_cast<void*>(buffer.bytes) : &none) : nullptr;
        const OSStatus status = t.GetPropertyData(d, object, 0, addressOrNull, qualifierSize, qualifierOrNull,
                                                  bufferSize, withOut ? &produced : nullptr, out);
        requireStatus(status);
        if (status == 0) {
          require(produced <= bufferSize);
          if (isString(address.mSelector) && produced == sizeof(CFStringRef)) {
            CFStringRef s;
            std::memcpy(&s, out, sizeof s);
            require(s != nullptr && CFGetTypeID(s) == CFStringGetTypeID());
            // The caller owns the string it was given, so it is released here; otherwise the leak
            // check would report it.
            CFRelease(s);
          }
          // A buffer of the announced size takes the whole value.
          UInt32 announced = 0;
          // The sizes are compared only when the announced one fits, because a list may be cut
          // short: two object IDs announce 8 bytes, but a 5-byte buffer rightly gets 4.
          if (t.GetPropertyDataSize(d, object, 0, addressOrNull, qualifierSize, qualifierOrNull, &announced) == 0 &&
              announced <= bufferSize && address.mSelector != FourCC("uidd"))
            require(produced == announced);
        }
        break;
      }
      case 4: {
        // Raw bytes, or now and then a well-formed rate or format.
        if (in.ConsumeBool() && bufferSize >= 8) {
          const Float64 rates[] = {16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, -1, 1e308};
          AudioStreamBasicDescription format{in.PickValueInArray(rates), FourCC("lpcm"), 9, 4, 1, 4, 1, 32, 0};
          // The rate is the first field of the format, so an 8-byte buffer holds just a rate, as
          // the sample rate property takes it, and 40 bytes hold the whole format. Other lengths
          // test the size checks.
          std::memcpy(buffer.bytes, &format, bufferSize < sizeof format ? bufferSize : sizeof format);
        } else {
          for (size_t i = 0; i < bufferSize; ++i) buffer.bytes[i] = in.ConsumeIntegral<uint8_t>();
        }
        const bool withData = in.ConsumeIntegralInRange(0, 7) != 0;
        requireStatus(t.SetPropertyData(d, object, 0, addressOrNull, qualifierSize, qualifierOrNull, bufferSize,
                                        withData ? buffer.bytes : nullptr));
        break;
      }
      case 5: {
        // Perform what was requested, or a random change.
        if (!gHostState.requests.empty() && in.ConsumeBool()) {
          // These are the changes the plug-in itself asked for, so it must accept each one. A
          // random change may be refused, but only with a known status.
          for (auto [device, action] : gHostState.requests)
            require(t.PerformDeviceConfigurationChange(d, device, action, nullptr) == 0);
        } else {
          requireStatus(t.PerformDeviceConfigurationChange(d, object, in.ConsumeIntegral<UInt64>(), nullptr));
        }
        // Cleared in both cases, so requests that were not performed are dropped, as if the host
        // had given them up.
        gHostState.requests.clear();
        break;
      }
    }
    CFRelease(uid);
  }
  return 0;
}
