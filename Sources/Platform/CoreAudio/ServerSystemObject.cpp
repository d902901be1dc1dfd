// The system object: its properties, and the default devices it derives from
// the hardware's own and the ones clients chose.
#include <string>

#include "CoreAudio/AudioServerState.h"

namespace hal {

namespace {

// Asks the device for the size of its stream list in one direction. An error or an empty list both
// count as no streams.
bool hasStreams(ServerDevice& d, bool input) {
  UInt32 size = 0;
  AudioObjectPropertyAddress a = propertyAddress(
      kAudioDevicePropertyStreams, input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
  return d.getPropertyDataSize(d.id(), a, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
}

// Tries the client's choice, then the hardware's default, then the first visible device in list
// order that has streams and accepts being a default. The server lock must be held.
AudioObjectID defaultDevice(AudioServer::State& s, bool input) {
  const std::string& chosen = input ? s.chosenInputUID : s.chosenOutputUID;
  const std::string& hardware = input ? s.defaultInputUID : s.defaultOutputUID;
  for (const std::string* want : {&chosen, &hardware}) {
    // An empty UID means none was set. A UID that no present device with streams in this direction
    // answers to falls through to the next candidate, so the choice can take effect again if its
    // device comes back.
    if (want->empty()) continue;
    for (auto& e : s.devices) {
      std::string uid;
      if (e.device->uid(uid) && uid == *want && hasStreams(*e.device, input)) return e.device->id();
    }
  }
  // Hidden devices and those that decline to be a default are passed over here alone; a device
  // named by UID above is taken regardless.
  for (auto& e : s.devices)
    if (!e.device->isHidden() && hasStreams(*e.device, input) && e.device->canBeDefault(input)) return e.device->id();
  return kAudioObjectUnknown;
}

}  // namespace

bool isSettableDefaultDevice(AudioObjectPropertySelector selector) {
  return selector == kAudioHardwarePropertyDefaultInputDevice || selector == kAudioHardwarePropertyDefaultOutputDevice;
}

// Stores the device's UID and not its id, since defaultDevice() searches by UID each time. The
// caller holds the lock, has checked the selector and data, and calls noteDefaultDevices once the
// lock is released.
OSStatus chooseDefaultDevice(AudioServer::State& s, AudioObjectPropertySelector selector, UInt32 size,
                             const void* data) {
  if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
  const bool input = selector == kAudioHardwarePropertyDefaultInputDevice;
  DeviceEntry* e = s.deviceEntry(*static_cast<const AudioObjectID*>(data));
  std::string uid;
  if (e == nullptr || !hasStreams(*e->device, input) || !e->device->uid(uid)) return kAudioHardwareBadDeviceError;
  (input ? s.chosenInputUID : s.chosenOutputUID) = uid;
  return kAudioHardwareNoError;
}

// Returning false means the system object has no such property. Returning true with an error in
// status means the property exists but its data cannot be given, so has and size calls still
// succeed.
bool systemValue(AudioServer::State& s, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                 bool wantData, PropertyValue& out, OSStatus& status) {
  status = kAudioHardwareNoError;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
    case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioSystemObjectClassID)); return true;
    case kAudioObjectPropertyOwner: out = PropertyValue::of(UInt32(kAudioObjectUnknown)); return true;
    case kAudioObjectPropertyName: out = PropertyValue::string("Audio Server"); return true;
    case kAudioHardwarePropertyDevices:
    case kAudioObjectPropertyOwnedObjects: {
      std::vector<AudioObjectID> ids;
      bool all = a.mSelector == kAudioObjectPropertyOwnedObjects;
      for (auto& e : s.devices)
        if (all || !e.device->isHidden()) ids.push_back(e.device->id());
      out = PropertyValue::list(ids);
      return true;
    }
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      // The system output is not kept apart: it takes the output branch and equals the default
      // output device.
      out = PropertyValue::of(defaultDevice(s, a.mSelector == kAudioHardwarePropertyDefaultInputDevice));
      return true;
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      // Hidden devices are found too: a UID names a device whether listed or not.
      AudioObjectID found = kAudioObjectUnknown;
      // A size call needs no qualifier: the unknown id stands in for the result and has the same
      // size. A data call needs a CFStringRef as qualifier; a UID that matches nothing gives
      // kAudioObjectUnknown with no error.
      if (wantData) {
        if (q == nullptr || qs < sizeof(CFStringRef)) {
          status = kAudioHardwareBadPropertySizeError;
          return true;
        }
        CFStringRef uid = *static_cast<const CFStringRef*>(q);
        const char* text = uid != nullptr ? CFStringGetCStringPtr(uid, kCFStringEncodingUTF8) : nullptr;
        for (auto& e : s.devices) {
          std::string u;
          if (text != nullptr && e.device->uid(u) && u == text) {
            found = e.device->id();
            break;
          }
        }
      }
      out = PropertyValue::of(found);
      return true;
    }
    case kAudioHardwarePropertyServiceRestarted: out = PropertyValue::of(UInt32(0)); return true;
    default: status = kAudioHardwareUnknownPropertyError; return false;
  }
}

void AudioServer::setHardwareDefaults(const std::string& inputUID, const std::string& outputUID) {
  {
    std::lock_guard<std::mutex> l(state_->lock);
    state_->defaultInputUID = inputUID;
    state_->defaultOutputUID = outputUID;
  }
  // Called after the block above has released the lock, because it locks the same mutex.
  noteDefaultDevices();
}

// Tells the listeners when adding, removing or reloading devices moved a default.
void AudioServer::noteDefaultDevices() {
  State& s = *state_;
  std::vector<AudioObjectPropertyAddress> changed;
  {
    std::lock_guard<std::mutex> l(s.lock);
    // Both defaults are compared with the last reported ones and stored under one lock, so a
    // second caller does not report the same move again. A moved input gives one address; a moved
    // output gives two, as the system output follows it.
    AudioObjectID in = defaultDevice(s, true), out = defaultDevice(s, false);
    if (in != s.lastDefaultInput) changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultInputDevice));
    if (out != s.lastDefaultOutput) {
      changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultOutputDevice));
      changed.push_back(propertyAddress(kAudioHardwarePropertyDefaultSystemOutputDevice));
    }
    s.lastDefaultInput = in;
    s.lastDefaultOutput = out;
  }
  if (!changed.empty()) propertiesChanged(kAudioObjectSystemObject, UInt32(changed.size()), changed.data());
}

}  // namespace hal
