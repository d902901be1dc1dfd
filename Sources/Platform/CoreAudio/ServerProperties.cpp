// The property calls, through one router: it checks the arguments, takes the
// server lock and finds where the address goes. The system object's values
// and the ones the server keeps for every device are computed there, once, so
// that the has, settable, size, data and set calls always agree; every other
// property goes to the device that owns the object.
#include "CoreAudio/AudioServerState.h"

namespace hal {

namespace {

// The properties the server keeps for every device: whether any client's IO
// runs on it (here or, for a published device, elsewhere), and (for hardware)
// whether it runs at all.
bool serverDeviceValue(const DeviceEntry& e, AudioObjectID object, const AudioObjectPropertyAddress& a,
                       PropertyValue& out) {
  if (object != e.device->id()) return false;
  if (a.mSelector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
    out = PropertyValue::of(UInt32(e.runningSomewhere() || e.readElsewhere ? 1 : 0));
    return true;
  }
  if (e.hardware && a.mSelector == kAudioDevicePropertyDeviceIsRunning) {
    out = PropertyValue::of(UInt32(e.runningSomewhere() ? 1 : 0));
    return true;
  }
  return false;
}

// Where one property call goes, found with the server lock held; the lock
// stays held for as long as the route lives (or until unlock()).
class PropertyRoute {
 public:
  enum class To {
    Nowhere,      // status says why: missing arguments, no such object, no such system property
    ServerValue,  // value; status is a bad qualifier when the data was wanted
    Device,       // device() answers
  };

  PropertyRoute(AudioServer::State& s, AudioObjectID object, const AudioObjectPropertyAddress* address,
                bool argumentsGiven, UInt32 qualifierSize = 0, const void* qualifier = nullptr,
                bool wantData = false) {
    if (address == nullptr || !argumentsGiven) {
      status = kAudioHardwareIllegalOperationError;
      return;
    }
    lock_ = std::unique_lock<std::mutex>(s.lock);
    if (object == kAudioObjectSystemObject) {
      system = true;
      if (systemValue(s, *address, qualifierSize, qualifier, wantData, value, status)) to = To::ServerValue;
      return;
    }
    entry_ = s.entry(object);
    if (entry_ == nullptr) {
      status = kAudioHardwareBadObjectError;
      return;
    }
    to = serverDeviceValue(*entry_, object, *address, value) ? To::ServerValue : To::Device;
  }

  ServerDevice& device() const { return *entry_->device; }
  void unlock() { lock_.unlock(); }

  To to = To::Nowhere;
  OSStatus status = kAudioHardwareNoError;
  bool system = false;
  PropertyValue value;

 private:
  std::unique_lock<std::mutex> lock_;
  DeviceEntry* entry_ = nullptr;
};

using To = PropertyRoute::To;

}  // namespace

Boolean AudioServer::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  PropertyRoute r(*state_, object, address, true);
  switch (r.to) {
    case To::Nowhere: return false;
    case To::ServerValue: return true;
    case To::Device: return r.device().hasProperty(object, *address);
  }
  return false;
}

OSStatus AudioServer::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         Boolean* out) {
  PropertyRoute r(*state_, object, address, out != nullptr);
  switch (r.to) {
    case To::Nowhere: return r.status;
    case To::ServerValue: *out = r.system && isSettableDefaultDevice(address->mSelector); return kAudioHardwareNoError;
    case To::Device: return r.device().isPropertySettable(object, *address, out);
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus AudioServer::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
  PropertyRoute r(*state_, object, address, outSize != nullptr, qualifierSize, qualifier);
  switch (r.to) {
    case To::Nowhere: return r.status;
    case To::ServerValue: *outSize = r.value.size(); return kAudioHardwareNoError;
    case To::Device: return r.device().getPropertyDataSize(object, *address, qualifierSize, qualifier, outSize);
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus AudioServer::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) {
  PropertyRoute r(*state_, object, address, ioSize != nullptr && outData != nullptr, qualifierSize, qualifier, true);
  switch (r.to) {
    case To::Nowhere: return r.status;
    case To::ServerValue: return r.status != kAudioHardwareNoError ? r.status : r.value.copyOut(ioSize, outData);
    case To::Device: return r.device().getPropertyData(object, *address, qualifierSize, qualifier, ioSize, outData);
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus AudioServer::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data) {
  PropertyRoute r(*state_, object, address, data != nullptr);
  switch (r.to) {
    case To::Nowhere: return r.status;
    case To::Device: return r.device().setPropertyData(object, *address, qualifierSize, qualifier, size, data);
    case To::ServerValue: break;
  }
  // Of the values the server keeps, clients set only the default devices.
  if (!r.system || !isSettableDefaultDevice(address->mSelector)) return kAudioHardwareUnsupportedOperationError;
  const OSStatus status = chooseDefaultDevice(*state_, address->mSelector, size, data);
  if (status != kAudioHardwareNoError) return status;
  r.unlock();
  noteDefaultDevices();
  return kAudioHardwareNoError;
}

}  // namespace hal
