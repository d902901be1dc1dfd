/*
 * Lets tests drive the built plug-in through its real binary interface. LoadedPlugIn opens the
 * library once and keeps the driver for the whole process, so plug-in state carries over from test
 * to test; PlugInTest therefore gives each test a new FakeHost, initialises the driver with it and
 * resets the rate before the body runs. The fixture's helpers wrap property and IO calls with the
 * checks every caller needs, and the free functions at the end run single IO operations on sample
 * data.
 */
#pragma once
// Loads the built OmbrelinMic.driver and calls it through its driver interface
// table, as the audio server does, with a fake host of our own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreAudio/AudioServerPlugIn.h"
#include "CoreAudio/PropertyAddress.h"
#include "CoreFoundation/CFString.h"

namespace plugin_harness {

// The tests pass these numbers straight to the driver, so they must match the object IDs the
// plug-in uses itself.
inline constexpr AudioObjectID kPlugIn = 1, kMic = 2, kMicStream = 3, kFeed = 4, kFeedStream = 5;

// The macro must expand to a string literal with the bundle's path, supplied by the build.
inline std::string bundleExecutablePath() { return std::string(OMBRELIN_PLUGIN_BUNDLE) + "/Contents/MacOS/OmbrelinMic"; }

// The bundle's library, loaded once per test process (as the server does).
struct LoadedPlugIn {
  // Filled in this order, and each step needs the one before: a null library leaves the other two
  // null, and a null factory leaves driver null.
  void* library = nullptr;
  AudioServerPlugInFactoryFunction factory = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;

  static LoadedPlugIn& get() {
    // A static local is initialised once, even with several threads. A failed load is kept as well
    // and is not tried again.
    static LoadedPlugIn loaded = load();
    return loaded;
  }

  // The driver reference points to a pointer to the table, hence the two dereferences. driver must
  // not be null.
  AudioServerPlugInDriverInterface& table() const { return **driver; }

 private:
  static LoadedPlugIn load() {
    LoadedPlugIn p;
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call, and RTLD_LOCAL
    // keeps the plug-in's symbols out of the test's own lookups.
    p.library = dlopen(bundleExecutablePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.library == nullptr) return p;
    p.factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(p.library, "OmbrelinMic_Create"));
    if (p.factory != nullptr)
      p.driver = static_cast<AudioServerPlugInDriverRef>(p.factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
    return p;
  }
};

// Records configuration-change requests; can be told to refuse them.
struct FakeHost {
  struct Request {
    AudioObjectID device;
    UInt64 action;
    void* info;
  };

  // Zeroed, and only the two callbacks set in the constructor are filled in. A test that leads the
  // plug-in to another host entry must set that entry first.
  AudioServerPlugInHostInterface interface{};
  std::vector<Request> requests;
  // Returned for each change request; a non-zero value refuses it, though the request is recorded
  // all the same.
  OSStatus answer = 0;

  FakeHost() {
    // The callbacks are plain C function pointers, so their lambdas cannot capture this and find
    // the host through active().
    active() = this;
    interface.PropertiesChanged = [](AudioServerPlugInHostRef, AudioObjectID, UInt32,
                                     const AudioObjectPropertyAddress*) -> OSStatus { return 0; };
    interface.RequestDeviceConfigurationChange = [](AudioServerPlugInHostRef host, AudioObjectID device,
                                                    UInt64 action, void* info) -> OSStatus {
      FakeHost* self = active();
      // The plug-in must hand back the very pointer it got from Initialize.
      EXPECT_EQ(host, &self->interface);
      self->requests.push_back({device, action, info});
      return self->answer;
    };
  }
  // Both active() and the plug-in hold addresses inside this object, so it must not be copied or
  // moved.
  FakeHost(const FakeHost&) = delete;

  // Leaves no current host, so only one FakeHost may exist at a time and callbacks must come
  // within its lifetime.
  ~FakeHost() { active() = nullptr; }

  // The host the plug-in was last initialised with in this test.
  static FakeHost*& active() {
    static FakeHost* current = nullptr;
    return current;
  }
};

using hal::propertyAddress;

inline std::string fourCC(UInt32 code) {
  std::string s(4, ' ');
  // Takes the highest byte first: 0x6E737274 becomes 'nsrt'.
  for (int i = 0; i < 4; ++i) s[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return "'" + s + "'";
}

// Every test starts from a freshly initialised plug-in at 48 kHz with no IO
// running, and balances whatever IO it started.
class PlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because t() dereferences the driver. A fatal failure here skips the test body,
    // and TearDown then finds nothing to stop.
    ASSERT_NE(plugIn.driver, nullptr) << "cannot load " << bundleExecutablePath() << ": " << dlerror();
    ASSERT_EQ(t().Initialize(driver(), &host.interface), 0);
    ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), kMic, 48000, nullptr), 0);
    // Cleared last, so a test counts only the requests it caused itself.
    host.requests.clear();
  }

  void TearDown() override {
    for (AudioObjectID device : started) t().StopIO(driver(), device, 1);
  }

  AudioServerPlugInDriverInterface& t() const { return plugIn.table(); }
  AudioServerPlugInDriverRef driver() const { return plugIn.driver; }

  OSStatus startIO(AudioObjectID device) {
    const OSStatus status = t().StartIO(driver(), device, 1);
    // One entry per successful start, duplicates included: a device started twice is stopped twice
    // in TearDown.
    if (status == 0) started.push_back(device);
    return status;
  }
  OSStatus stopIO(AudioObjectID device) {
    const OSStatus status = t().StopIO(driver(), device, 1);
    for (auto it = started.begin(); it != started.end(); ++it)
      if (*it == device) {
        // Removes a single entry, so other starts of the same device stay balanced. The erase
        // invalidates the iterator, hence the break.
        started.erase(it);
        break;
      }
    return status;
  }

  OSStatus getData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size, UInt32* outSize,
                   void* data, UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
    return t().GetPropertyData(driver(), object, 0, &a, qualifierSize, qualifier, size, outSize, data);
  }
  OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* outSize) {
    return t().GetPropertyDataSize(driver(), object, 0, &a, 0, nullptr, outSize);
  }
  OSStatus setData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    return t().SetPropertyData(driver(), object, 0, &a, 0, nullptr, size, data);
  }

  // A fixed-size value: checks the status and that both sizes are sizeof(T).
  template <typename T>
  T get(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    // Zeroed, so a failed call returns a defined value. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    T value{};
    UInt32 size = 0;
    const auto a = propertyAddress(selector, scope);
    EXPECT_EQ(getSize(object, a, &size), 0) << fourCC(selector) << " on " << object;
    EXPECT_EQ(size, sizeof(T)) << fourCC(selector) << " on " << object;
    // Reset so that the last size check proves GetPropertyData wrote it, not that the earlier
    // answer was left over.
    size = 0;
    EXPECT_EQ(getData(object, a, sizeof(T), &size, &value), 0) << fourCC(selector) << " on " << object;
    EXPECT_EQ(size, sizeof(T)) << fourCC(selector) << " on " << object;
    return value;
  }

  std::string getString(AudioObjectID object, UInt32 selector) {
    CFStringRef s = get<CFStringRef>(object, selector);
    if (s == nullptr) return "<null>";
    std::string text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    EXPECT_EQ(CFGetRetainCount(s), 1) << "the caller owns the string";
    // Released only after the text has been copied, as the C pointer belongs to the string.
    CFRelease(s);
    return text;
  }

  // A list: the full size query, then the whole list.
  template <typename T>
  std::vector<T> getList(AudioObjectID object, UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) {
    UInt32 size = 0;
    const auto a = propertyAddress(selector, scope);
    EXPECT_EQ(getSize(object, a, &size), 0) << fourCC(selector);
    EXPECT_EQ(size % sizeof(T), 0u);
    // One slot more than needed shows that the plug-in reports what it wrote, not the room it was
    // given: three 4-byte items get a 16-byte buffer and must report 12. It also keeps the buffer
    // non-empty for an empty list.
    std::vector<T> items(size / sizeof(T) + 1);
    UInt32 produced = 0;
    EXPECT_EQ(getData(object, a, UInt32(items.size() * sizeof(T)), &produced, items.data()), 0);
    EXPECT_EQ(produced, size);
    items.resize(produced / sizeof(T));
    return items;
  }

  Float64 rate(AudioObjectID device = kMic) { return get<Float64>(device, kAudioDevicePropertyNominalSampleRate); }

  LoadedPlugIn& plugIn = LoadedPlugIn::get();
  FakeHost host;
  std::vector<AudioObjectID> started;
};

// IO as the server runs it: one cycle's operation on one device.
inline AudioServerPlugInIOCycleInfo cycleAt(Float64 sampleTime, UInt32 frames) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = frames;
  // Input, output and current time are all the same, so an operation sees one sample time
  // whichever it reads.
  cycle.mInputTime.mSampleTime = sampleTime;
  cycle.mOutputTime.mSampleTime = sampleTime;
  cycle.mCurrentTime.mSampleTime = sampleTime;
  cycle.mInputTime.mFlags = cycle.mOutputTime.mFlags = kAudioTimeStampSampleHostTimeValid;
  return cycle;
}

// Takes the samples by value because the driver gets a writable buffer. There is one float per
// frame, so the vector's size is the frame count.
inline OSStatus feedWrite(LoadedPlugIn& p, Float64 sampleTime, std::vector<float> samples) {
  const auto cycle = cycleAt(sampleTime, UInt32(samples.size()));
  return p.table().DoIOOperation(p.driver, kFeed, kFeedStream, 1, kAudioServerPlugInIOOperationWriteMix,
                                 UInt32(samples.size()), &cycle, samples.data(), nullptr);
}

inline std::vector<float> micRead(LoadedPlugIn& p, Float64 sampleTime, UInt32 frames) {
  // Prefilled with -1, so a frame the driver left alone differs from silence and from any value of
  // sampleFor at a non-negative time.
  std::vector<float> samples(frames, -1.0f);
  const auto cycle = cycleAt(sampleTime, frames);
  EXPECT_EQ(p.table().DoIOOperation(p.driver, kMic, kMicStream, 1, kAudioServerPlugInIOOperationReadInput, frames,
                                    &cycle, samples.data(), nullptr),
            0);
  return samples;
}

// A recognisable, non-zero value for each sample time.
inline float sampleFor(int64_t time) { return float(time % 1000003 + 1); }

inline std::vector<float> samplesFor(int64_t from, UInt32 frames) {
  std::vector<float> samples(frames);
  for (UInt32 i = 0; i < frames; ++i) samples[i] = sampleFor(from + i);
  return samples;
}

}  // namespace plugin_harness
