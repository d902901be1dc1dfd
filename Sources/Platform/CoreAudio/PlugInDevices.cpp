/*
 * Loads an audio-server plug-in from its bundle and wraps each device it publishes in a
 * ServerDevice that forwards to the driver. loadPlugInBundle finds the factory, opens the library,
 * initializes the driver and builds the devices; bindPlugInIDs has to follow once the server has
 * numbered them, since host callbacks cannot translate an object before that. Two id spaces meet
 * here: server ids become the driver's own on the way in, and id lists are mapped back on the way
 * out. The devices share ownership of the loaded plug-in, which keeps the driver and its library
 * alive.
 */
#include "CoreAudio/PlugInDevices.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/AudioServerPlugIn.h"
#include "CoreFoundation/PropertyList.h"

namespace hal {

namespace {

constexpr AudioObjectID kPlugInObject = 1;  // every plug-in's id for itself
// Kept in upper case because factoryFor upper-cases the dictionary's keys before comparing.
constexpr const char* kPlugInTypeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

std::string upper(std::string s) {
  // The cast matters for bytes above 127: a negative char passed to toupper is undefined
  // behaviour.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Selectors whose values are object ids in the driver's numbering, which getPropertyData must
// translate. The owner is a single id and is handled as a list of one.
bool isObjectListSelector(AudioObjectPropertySelector s) {
  return s == kAudioObjectPropertyOwner || s == kAudioObjectPropertyOwnedObjects ||
         s == kAudioDevicePropertyStreams || s == kAudioDevicePropertyRelatedDevices;
}

}  // namespace

// Owns the library handle, the driver reference and the host table that the driver calls back
// through. The devices hold it by shared pointer, and the driver keeps a pointer into it, so it
// must not move once Initialize has been called.
class LoadedPlugIn {
 public:
  struct Host {
    AudioServerPlugInHostInterface iface;  // first: the host ref points here
    LoadedPlugIn* owner;
  };

  LoadedPlugIn(AudioServer& server, void* handle) : server(server), handle(handle) {
    // Filled by position, so the order has to match the members of the host interface.
    host.iface = {&propertiesChanged, &copyFromStorage, &writeToStorage, &deleteFromStorage,
                  &requestConfigurationChange};
    host.owner = this;
  }
  ~LoadedPlugIn() {
    // The driver goes before the library, because its Release code lives there. After a failed
    // load the driver may still be null, and then just the library is closed.
    if (driver != nullptr) (*driver)->Release(driver);
    if (handle != nullptr) dlclose(handle);
  }

  // The plug-in's ids to the server's; 0 for ids it does not publish.
  AudioObjectID toServer(AudioObjectID local) const {
    // Pairs with the release store in bindPlugInIDs: a callback on another thread that sees true
    // also sees the finished table, so the search below needs no lock. Before binding, every id
    // comes back as unknown.
    if (!bound.load(std::memory_order_acquire)) return kAudioObjectUnknown;
    if (local == kPlugInObject) return kAudioObjectSystemObject;  // plug-in objects are not published
    for (const auto& [l, s] : ids)
      if (l == local) return s;
    return kAudioObjectUnknown;
  }

  AudioServer& server;
  void* handle;
  AudioServerPlugInDriverRef driver = nullptr;
  Host host{};
  std::vector<std::pair<AudioObjectID, AudioObjectID>> ids;  // fixed once bound
  // Stored after the last entry is added to ids; readers test it before they touch the table.
  std::atomic<bool> bound{false};

 private:
  static LoadedPlugIn& of(AudioServerPlugInHostRef ref) {
    // The cast back to Host holds because iface is its first member and so has the same address.
    return *reinterpret_cast<const Host*>(ref)->owner;
  }
  static OSStatus propertiesChanged(AudioServerPlugInHostRef ref, AudioObjectID object, UInt32 count,
                                    const AudioObjectPropertyAddress* addresses) {
    // A null address list is accepted when the count is zero.
    if (ref == nullptr || (count > 0 && addresses == nullptr)) return kAudioHardwareIllegalOperationError;
    LoadedPlugIn& self = of(ref);
    AudioObjectID id = self.toServer(object);
    // Notices about the plug-in object itself, or about objects without a server id, are dropped
    // and still reported as success.
    if (id != kAudioObjectUnknown && id != kAudioObjectSystemObject) self.server.propertiesChanged(id, count, addresses);
    return kAudioHardwareNoError;
  }
  // The server keeps no settings for plug-ins.
  static OSStatus copyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
    // Cleared even though the call fails, so a caller that ignores the status does not read a
    // stale pointer.
    if (out != nullptr) *out = nullptr;
    return kAudioHardwareUnsupportedOperationError;
  }
  static OSStatus writeToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
    return kAudioHardwareUnsupportedOperationError;
  }
  static OSStatus deleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
    return kAudioHardwareUnsupportedOperationError;
  }
  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef ref, AudioObjectID device, UInt64 action,
                                             void* info);
};

// A device published by a plug-in. Properties go to the driver, except those
// the server itself keeps for every device (buffer size, stream layout).
class PlugInDevice final : public ServerDevice {
 public:
  // The two vectors run in parallel: streamIsInput[i] gives the direction of localStreams[i], so
  // they need equal lengths.
  PlugInDevice(std::shared_ptr<LoadedPlugIn> plugIn, AudioObjectID local, std::vector<AudioObjectID> localStreams,
               std::vector<bool> streamIsInput)
      : plugIn_(std::move(plugIn)), local_(local), localStreams_(std::move(localStreams)),
        streamIsInput_(std::move(streamIsInput)) {}

  ~PlugInDevice() override = default;

  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& a) override {
    // The server-kept selectors are answered for the device object alone; the same selector asked
    // of a stream goes to the driver.
    if (object == id() && ownSelector(a.mSelector)) return true;
    return driver()->HasProperty(drv(), local(object), getpid(), &a);
  }

  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& a, Boolean* out) override {
    if (object == id() && ownSelector(a.mSelector)) {
      *out = a.mSelector == kAudioDevicePropertyBufferFrameSize;
      return kAudioHardwareNoError;
    }
    return driver()->IsPropertySettable(drv(), local(object), getpid(), &a, out);
  }

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qs,
                               const void* q, UInt32* out) override {
    // A null output turns ownProperty into a pure size query, so the capacity of 0 is not checked.
    if (object == id() && ownSelector(a.mSelector)) return ownProperty(a, out, 0, nullptr);
    return driver()->GetPropertyDataSize(drv(), local(object), getpid(), &a, qs, q, out);
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32* ioSize, void* out) override {
    if (object == id() && ownSelector(a.mSelector)) return ownProperty(a, ioSize, *ioSize, out);
    // The driver reports its byte count here, and the caller's size is updated after success, so a
    // failed read leaves it as it was.
    UInt32 produced = 0;
    OSStatus s = driver()->GetPropertyData(drv(), local(object), getpid(), &a, qs, q, *ioSize, &produced, out);
    if (s != kAudioHardwareNoError) return s;
    *ioSize = produced;
    if (isObjectListSelector(a.mSelector)) {
      // Translated in place, keeping the length: if the driver returns 3 and 4 and the table pairs
      // them with 41 and 42, the caller gets 41 and 42. An id that is not in the table becomes 0
      // rather than being removed.
      auto* list = static_cast<AudioObjectID*>(out);
      for (UInt32 i = 0; i < produced / sizeof(AudioObjectID); ++i) list[i] = plugIn_->toServer(list[i]);
    }
    return kAudioHardwareNoError;
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32 size, const void* data) override {
    if (object == id() && ownSelector(a.mSelector)) {
      // The size range and the stream layout are computed from other state, so they cannot be set.
      if (a.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnsupportedOperationError;
      if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      UInt32 frames = *static_cast<const UInt32*>(data);
      if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return kAudioHardwareIllegalOperationError;
      // The exchange returns the old size, so listeners hear of real changes only: setting 512
      // twice notifies once. The new value is in place before they are told and may read it back.
      if (bufferFrames_.exchange(frames, std::memory_order_relaxed) != frames) {
        AudioObjectPropertyAddress changed = propertyAddress(kAudioDevicePropertyBufferFrameSize);
        plugIn_->server.propertiesChanged(id(), 1, &changed);
      }
      return kAudioHardwareNoError;
    }
    return driver()->SetPropertyData(drv(), local(object), getpid(), &a, qs, q, size, data);
  }

  bool uid(std::string& out) override {
    CFStringRef s = nullptr;
    UInt32 size = sizeof(s);
    AudioObjectPropertyAddress a = propertyAddress(kAudioDevicePropertyDeviceUID);
    if (driver()->GetPropertyData(drv(), local_, getpid(), &a, 0, nullptr, size, &size, &s) != 0 || s == nullptr)
      return false;
    // The characters belong to s, so they are copied before the release. When no direct UTF-8
    // pointer is available, the device counts as having no UID.
    const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    if (text != nullptr) out = text;
    CFRelease(s);
    return text != nullptr;
  }

  // A failed read gives 0, so a driver that does not answer leaves the device visible.
  bool isHidden() override { return readUInt32(propertyAddress(kAudioDevicePropertyIsHidden)) != 0; }

  // Here a failed read gives false, which keeps the device from being a default.
  bool canBeDefault(bool input) override {
    return readUInt32(propertyAddress(kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                    input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput)) != 0;
  }

  // Works out the layout for IO and caches what readInput and writeOutput use later, so it has to
  // run before them and again after the streams' formats change.
  IOShape ioShape() override {
    IOShape shape;
    shape.sampleRate = rate();
    // Reset on each call, so that the loop finds the first stream per direction afresh. With one
    // input and two output streams, the second output takes no part in IO.
    inStream_ = outStream_ = kAudioObjectUnknown;
    for (size_t i = 0; i < localStreams_.size(); ++i) {
      AudioObjectID& slot = streamIsInput_[i] ? inStream_ : outStream_;
      if (slot == kAudioObjectUnknown) slot = localStreams_[i];
    }
    shape.inputChannels = inStream_ != kAudioObjectUnknown ? channels(inStream_) : 0;
    inChannels_ = shape.inputChannels;
    shape.outputChannels = outStream_ != kAudioObjectUnknown ? channels(outStream_) : 0;
    shape.inputSafetyOffset =
        readUInt32(propertyAddress(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput));
    shape.outputSafetyOffset =
        readUInt32(propertyAddress(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput));
    shape.maxBufferFrames = kMaxBufferFrames;
    // A direction without channels is settled as off without asking the driver.
    willRead_ = shape.inputChannels > 0 && willDo(kAudioServerPlugInIOOperationReadInput);
    willWrite_ = shape.outputChannels > 0 && willDo(kAudioServerPlugInIOOperationWriteMix);
    return shape;
  }

  OSStatus addClient(UInt32 clientID) override {
    // The process id, the native byte order flag and no bundle id; removeClient builds the same
    // record, so the driver can match the two.
    AudioServerPlugInClientInfo info{clientID, getpid(), 1, nullptr};
    return driver()->AddDeviceClient(drv(), local_, &info);
  }
  void removeClient(UInt32 clientID) override {
    AudioServerPlugInClientInfo info{clientID, getpid(), 1, nullptr};
    driver()->RemoveDeviceClient(drv(), local_, &info);
  }
  OSStatus startIO(UInt32 clientID) override { return driver()->StartIO(drv(), local_, clientID); }
  void stopIO(UInt32 clientID) override { driver()->StopIO(drv(), local_, clientID); }

  // False when the driver has no time stamp to give. A changed seed means that its timeline
  // restarted, and positions from before can't be compared with new ones.
  bool clock(Float64& sampleTime, UInt64& hostTime, UInt64& seed) override {
    return driver()->GetZeroTimeStamp(drv(), local_, 0, &sampleTime, &hostTime, &seed) == kAudioHardwareNoError;
  }

  void readInput(const IOCycle& cycle, float* interleaved) override {
    if (!willRead_) {
      // Sized by the channel count from ioShape: 256 frames of 2 channels clear 2048 bytes.
      std::memset(interleaved, 0, sizeof(float) * cycle.frames * inChannels_);
      return;
    }
    runOperation(kAudioServerPlugInIOOperationReadInput, inStream_, cycle, interleaved);
  }

  void writeOutput(const IOCycle& cycle, const float* interleaved) override {
    // The driver interface takes one mutable buffer type for reading and mixing alike, hence the
    // cast. When the driver declines the mix, the samples are dropped.
    if (willWrite_)
      runOperation(kAudioServerPlugInIOOperationWriteMix, outStream_, cycle, const_cast<float*>(interleaved));
  }

  // The driver's half of a configuration change; listeners hear of the
  // properties that the change altered.
  void performChange(UInt64 action, void* info) {
    // Devices of one plug-in may share a rate: the change asked for on one
    // may already have happened, so compare with what this device last showed.
    driver()->PerformDeviceConfigurationChange(drv(), local_, action, info);
    Float64 after = rate();
    // A change that leaves the rate alone, such as one of the stream layout, sends no rate notice
    // from here.
    if (after == knownRate_) return;
    knownRate_ = after;
    plugIn_->server.rateChanged(id(), streamIDs());
  }

  // Called right after the device is built; otherwise the first configuration change would be
  // compared with 0 and reported even if the rate had stayed the same.
  void rememberRate() { knownRate_ = rate(); }
  AudioObjectID localDevice() const { return local_; }
  const std::vector<AudioObjectID>& localStreams() const { return localStreams_; }

 private:
  // Must agree with ownProperty, which treats a selector that is neither the buffer size nor its
  // range as the stream configuration.
  static bool ownSelector(AudioObjectPropertySelector s) {
    return s == kAudioDevicePropertyBufferFrameSize || s == kAudioDevicePropertyBufferFrameSizeRange ||
           s == kAudioDevicePropertyStreamConfiguration;
  }

  // The driver reference points to a pointer to the function table: driver() yields the table to
  // call through, drv() the reference that each call takes as its first argument.
  AudioServerPlugInDriverInterface* driver() const { return *plugIn_->driver; }
  AudioServerPlugInDriverRef drv() const { return plugIn_->driver; }

  // Server id to driver id, the reverse of toServer. Streams are paired by position in the two
  // lists, up to the shorter one; an object that belongs to neither this device nor its streams
  // gives the unknown id.
  AudioObjectID local(AudioObjectID object) const {
    if (object == id()) return local_;
    for (size_t i = 0; i < streamIDs().size() && i < localStreams_.size(); ++i)
      if (streamIDs()[i] == object) return localStreams_[i];
    return kAudioObjectUnknown;
  }

  // Failure and a real 0 look the same to callers, so it suits flags and offsets where 0 means no
  // or none.
  UInt32 readUInt32(AudioObjectPropertyAddress a) const {
    UInt32 v = 0;
    UInt32 size = sizeof(v);
    if (driver()->GetPropertyData(drv(), local_, getpid(), &a, 0, nullptr, size, &size, &v) != 0) return 0;
    return v;
  }

  Float64 rate() const {
    Float64 r = 0;
    UInt32 size = sizeof(r);
    AudioObjectPropertyAddress a = propertyAddress(kAudioDevicePropertyNominalSampleRate);
    driver()->GetPropertyData(drv(), local_, getpid(), &a, 0, nullptr, size, &size, &r);
    return r;
  }

  UInt32 channels(AudioObjectID localStream) const {
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof(f);
    AudioObjectPropertyAddress a = propertyAddress(kAudioStreamPropertyVirtualFormat);
    // Zero channels on failure makes ioShape switch that direction off.
    if (driver()->GetPropertyData(drv(), localStream, getpid(), &a, 0, nullptr, size, &size, &f) != 0) return 0;
    return f.mChannelsPerFrame;
  }

  // An operation counts as supported if the call succeeds and the driver also says yes.
  bool willDo(UInt32 operation) const {
    Boolean will = 0, inPlace = 0;
    return driver()->WillDoIOOperation(drv(), local_, 0, operation, &will, &inPlace) == 0 && will != 0;
  }

  // Runs one operation in the begin, do, end order that the driver interface expects, with the
  // same cycle record for all three. The buffer must hold the cycle's frames times the stream's
  // channels.
  void runOperation(UInt32 operation, AudioObjectID stream, const IOCycle& cycle, float* buffer) {
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = cycle.counter;
    info.mNominalIOBufferFrameSize = cycle.frames;
    info.mInputTime = cycle.inputTime;
    info.mOutputTime = cycle.outputTime;
    info.mCurrentTime = cycle.now;
    // Main and device clock get the same tick length, since the cycle carries a single one.
    info.mMainHostTicksPerFrame = cycle.hostTicksPerFrame;
    info.mDeviceHostTicksPerFrame = cycle.hostTicksPerFrame;
    driver()->BeginIOOperation(drv(), local_, 0, operation, cycle.frames, &info);
    driver()->DoIOOperation(drv(), local_, stream, 0, operation, cycle.frames, &info, buffer, nullptr);
    driver()->EndIOOperation(drv(), local_, 0, operation, cycle.frames, &info);
  }

  // Server-kept properties: buffer size, its range, and the stream layout.
  OSStatus ownProperty(const AudioObjectPropertyAddress& a, UInt32* ioSize, UInt32 capacity, void* out) {
    if (a.mSelector == kAudioDevicePropertyBufferFrameSize) {
      UInt32 v = bufferFrameSize();
      return produce(&v, sizeof(v), ioSize, capacity, out);
    }
    if (a.mSelector == kAudioDevicePropertyBufferFrameSizeRange) {
      AudioValueRange r{Float64(kMinBufferFrames), Float64(kMaxBufferFrames)};
      return produce(&r, sizeof(r), ioSize, capacity, out);
    }
    // Stream configuration: one buffer per stream of the scope's direction.
    bool wantInput = a.mScope == kAudioObjectPropertyScopeInput;
    // The global scope sets neither flag and so yields a list with no buffers.
    bool wantOutput = a.mScope == kAudioObjectPropertyScopeOutput;
    // AudioBufferList declares a single trailing buffer, so room for eight is set aside by hand,
    // and the loop below stops at eight.
    alignas(AudioBufferList) unsigned char storage[offsetof(AudioBufferList, mBuffers) + 8 * sizeof(AudioBuffer)];
    auto* list = reinterpret_cast<AudioBufferList*>(storage);
    list->mNumberBuffers = 0;
    for (size_t i = 0; i < localStreams_.size() && list->mNumberBuffers < 8; ++i) {
      if (!(streamIsInput_[i] ? wantInput : wantOutput)) continue;
      UInt32 ch = channels(localStreams_[i]);
      // The byte size follows the current buffer size: 2 channels at 512 frames are 2 * 4 * 512 =
      // 4096 bytes. The data pointer stays null because this describes a layout and carries no
      // audio.
      list->mBuffers[list->mNumberBuffers++] = {ch, UInt32(ch * sizeof(float) * bufferFrameSize()), nullptr};
    }
    // Counts the entries in use, so an empty list is just the header.
    UInt32 size = UInt32(offsetof(AudioBufferList, mBuffers) + list->mNumberBuffers * sizeof(AudioBuffer));
    return produce(storage, size, ioSize, capacity, out);
  }

  static OSStatus produce(const void* value, UInt32 size, UInt32* ioSize, UInt32 capacity, void* out) {
    if (out == nullptr) {
      *ioSize = size;
      return kAudioHardwareNoError;
    }
    // Nothing is copied in part: a short buffer is an error and leaves the caller's size
    // untouched.
    if (capacity < size) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, value, size);
    *ioSize = size;
    return kAudioHardwareNoError;
  }

  std::shared_ptr<LoadedPlugIn> plugIn_;
  // The device's id in the driver's numbering; id() is the server's.
  AudioObjectID local_;
  std::vector<AudioObjectID> localStreams_;
  std::vector<bool> streamIsInput_;
  // Set by ioShape() before the IO thread starts, read by it afterwards.
  AudioObjectID inStream_ = kAudioObjectUnknown;
  AudioObjectID outStream_ = kAudioObjectUnknown;
  UInt32 inChannels_ = 0;
  bool willRead_ = false;
  bool willWrite_ = false;
  Float64 knownRate_ = 0;  // as last told to listeners; under the server lock
};

// Hands the driver's request to the server together with a closure that calls back into the driver
// through performChange. The action and info values are passed on unread, so info has to stay
// valid until the closure has run.
OSStatus LoadedPlugIn::requestConfigurationChange(AudioServerPlugInHostRef ref, AudioObjectID device, UInt64 action,
                                                  void* info) {
  if (ref == nullptr) return kAudioHardwareIllegalOperationError;
  LoadedPlugIn& self = of(ref);
  AudioObjectID id = self.toServer(device);
  // Unlike a property notice, a request for an unknown object is refused, which covers requests
  // made before the ids are bound.
  if (id == kAudioObjectUnknown || id == kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  self.server.requestConfigurationChange(id, [action, info](ServerDevice& d) {
    static_cast<PlugInDevice&>(d).performChange(action, info);
  });
  return kAudioHardwareNoError;
}

namespace {

// The factory's function name for the plug-in type, from the bundle's
// information dictionary.
bool factoryFor(const plist::Value& info, std::string& function, std::string& why) {
  const plist::Value* types = info.find("CFPlugInTypes");
  const plist::Value* factories = info.find("CFPlugInFactories");
  if (types == nullptr || types->kind != plist::Value::Kind::Dictionary || factories == nullptr ||
      factories->kind != plist::Value::Kind::Dictionary) {
    why = "no CFPlugInTypes or CFPlugInFactories";
    return false;
  }
  for (const auto& [type, list] : types->dictionary) {
    // Two lookups: the plug-in type leads to a list of factory UUIDs, and each UUID to a function
    // name. With the list ["aa-1"] and the factories {"AA-1": "Make"}, the result is "Make".
    if (upper(type) != kPlugInTypeUUID || list.kind != plist::Value::Kind::Array) continue;
    for (const plist::Value& factory : list.array) {
      if (factory.kind != plist::Value::Kind::String) continue;
      // Scanned rather than looked up by key, because the two places may write a UUID in different
      // letter case. The first factory with a non-empty name wins.
      for (const auto& [uuid, name] : factories->dictionary)
        if (upper(uuid) == upper(factory.text) && name.kind == plist::Value::Kind::String && !name.text.empty()) {
          function = name.text;
          return true;
        }
    }
  }
  why = "no factory registered for the audio-server plug-in type";
  return false;
}

}  // namespace

PlugInLoad loadPlugInBundle(const std::string& bundlePath, AudioServer& server, std::string& why) {
  PlugInLoad load;
  std::string error;
  auto info = plist::readXmlFile(bundlePath + "/Contents/Info.plist", &error);
  if (!info) {
    why = "Info.plist: " + error;
    return load;
  }
  const std::string* executable = info->findString("CFBundleExecutable");
  // The name is appended to the bundle's MacOS directory, and a slash would let it point
  // elsewhere.
  if (executable == nullptr || executable->empty() || executable->find('/') != std::string::npos) {
    why = "no usable CFBundleExecutable";
    return load;
  }
  std::string function;
  if (!factoryFor(*info, function, why)) return load;

  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL keeps
  // the symbols of one plug-in from resolving those of another.
  void* handle = dlopen((bundlePath + "/Contents/MacOS/" + *executable).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    why = std::string("library does not load: ") + (e != nullptr ? e : "?");
    return load;
  }
  // Owns the handle from here on, so the early returns below close the library.
  auto plugIn = std::make_shared<LoadedPlugIn>(server, handle);
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(handle, function.c_str()));
  if (factory == nullptr) {
    why = "factory " + function + " not found";
    return load;
  }
  void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (unknown == nullptr) {
    why = "factory returned nothing";
    return load;
  }
  // The factory's result has the same double-pointer shape as a driver reference, which gives
  // access to QueryInterface before the driver interface is known.
  auto* iunknown = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
  void* driver = nullptr;
  if (iunknown->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &driver) != S_OK ||
      driver == nullptr) {
    why = "no driver interface";
    return load;
  }
  // QueryInterface added a reference of its own, so the factory's can go; the one left is released
  // by the destructor.
  iunknown->Release(unknown);
  // Stored before Initialize, so a failure there still releases the driver. Callbacks made during
  // Initialize find the ids unbound, and their property notices are dropped.
  plugIn->driver = static_cast<AudioServerPlugInDriverRef>(driver);
  AudioServerPlugInDriverInterface* d = *plugIn->driver;
  if (d->Initialize(plugIn->driver, &plugIn->host.iface) != kAudioHardwareNoError) {
    why = "Initialize failed";
    return load;
  }

  // Reads an id list in two steps, size and then data; failure of either gives an empty list.
  auto readIDs = [&](AudioObjectID object, AudioObjectPropertyAddress a) {
    std::vector<AudioObjectID> ids;
    UInt32 size = 0;
    if (d->GetPropertyDataSize(plugIn->driver, object, getpid(), &a, 0, nullptr, &size) != 0) return ids;
    ids.resize(size / sizeof(AudioObjectID));
    if (d->GetPropertyData(plugIn->driver, object, getpid(), &a, 0, nullptr, size, &size, ids.data()) != 0)
      ids.clear();
    // The list may shrink between the two calls: if 16 bytes were announced and 8 delivered, the
    // four slots are cut to two.
    ids.resize(std::min<size_t>(ids.size(), size / sizeof(AudioObjectID)));
    return ids;
  };
  for (AudioObjectID device : readIDs(kPlugInObject, propertyAddress(kAudioPlugInPropertyDeviceList))) {
    std::vector<AudioObjectID> streams = readIDs(device, propertyAddress(kAudioDevicePropertyStreams));
    std::vector<bool> isInput;
    for (AudioObjectID s : streams) {
      // Starts at 0, so a stream whose direction cannot be read counts as output.
      UInt32 dir = 0, size = sizeof(dir);
      AudioObjectPropertyAddress a = propertyAddress(kAudioStreamPropertyDirection);
      d->GetPropertyData(plugIn->driver, s, getpid(), &a, 0, nullptr, size, &size, &dir);
      isInput.push_back(dir == kAudioStreamDirectionInput);
    }
    // Taken before the move below, which leaves streams without its contents.
    load.streamCounts.push_back(UInt32(streams.size()));
    auto hosted = std::make_shared<PlugInDevice>(plugIn, device, std::move(streams), std::move(isInput));
    hosted->rememberRate();
    load.devices.push_back(std::move(hosted));
  }
  // The load still carries the plug-in in this case, so empty devices, not a null plugIn, mark a
  // skipped bundle.
  if (load.devices.empty()) why = "publishes no devices";
  load.plugIn = std::move(plugIn);
  return load;
}

void bindPlugInIDs(PlugInLoad& load) {
  // Needs a load that succeeded, with its devices already numbered by the server. It appends to
  // the table, which toServer reads without a lock, so it should run once per load.
  auto& ids = load.plugIn->ids;
  for (const auto& device : load.devices) {
    auto& d = static_cast<PlugInDevice&>(*device);
    // A device 2 with stream 3 that the server numbered 40 and 41 adds the pairs (2, 40) and (3,
    // 41).
    ids.emplace_back(d.localDevice(), d.id());
    for (size_t i = 0; i < d.localStreams().size() && i < d.streamIDs().size(); ++i)
      ids.emplace_back(d.localStreams()[i], d.streamIDs()[i]);
  }
  // Has to come last: storing it earlier would let a callback walk the table while it is still
  // growing.
  load.plugIn->bound.store(true, std::memory_order_release);
}

}  // namespace hal
