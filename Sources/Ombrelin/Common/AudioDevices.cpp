/*
 * Wraps the audio system's property calls in functions returning Qt and standard types, so callers
 * handle no raw buffers or string references. The lookups build on a few private readers that
 * check both status and returned size, and report a failed read as nothing, zero or an empty list.
 * Two functions go beyond reading: one changes a device's sample rate and waits for it, the other
 * throws when a device's sample format can't be used. No state is kept between calls, so each
 * answer reflects the device at that moment.
 */
#include "AudioDevices.h"

#include <QHashFunctions>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>

#include "CoreAudio/AudioHardware.h"
#include "CoreFoundation/CFString.h"

namespace {

using hal::propertyAddress;

// The direct pointer is only a shortcut and may be null for a perfectly good string, in which case
// the text is copied out. The extra byte in the size is for the terminating zero.
QString fromCFString(CFStringRef string) {
  if (const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return QString::fromUtf8(text);
  const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  std::string buffer(size_t(size), '\0');
  if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return QString();
  return QString::fromUtf8(buffer.c_str());
}

// Variable-length property values (buffer lists) need pointer alignment.
struct AlignedBuffer {
  // Rounds up to whole aligned units: with 16-byte units, 24 bytes give (24 + 15) / 16 = 2 units,
  // or 32 bytes. The size member keeps the 24 that was asked for.
  explicit AlignedBuffer(UInt32 bytes)
      : storage(std::make_unique<std::max_align_t[]>((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t))),
        size(bytes) {}
  void* data() { return storage.get(); }
  std::unique_ptr<std::max_align_t[]> storage;
  UInt32 size;
};

template <typename T>
std::optional<T> readValue(AudioObjectID id, const AudioObjectPropertyAddress& where) {
  T value{};
  UInt32 size = sizeof value;
  // A reply of another length is refused as well, since the value would be only partly filled.
  if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value) != kAudioHardwareNoError ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// The whole entries of a list property; nullopt when it cannot be read.
template <typename T>
std::optional<std::vector<T>> readList(AudioObjectID id, const AudioObjectPropertyAddress& where) {
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, &size) != kAudioHardwareNoError) return std::nullopt;
  std::vector<T> entries(size / sizeof(T));
  if (entries.empty()) return entries;
  size = UInt32(entries.size() * sizeof(T));
  if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, entries.data()) != kAudioHardwareNoError) {
    return std::nullopt;
  }
  // The list can shrink between the two calls. If five 4-byte ids were announced but 16 bytes came
  // back, only four entries are kept, and no zero-filled id is passed on.
  entries.resize(std::min<size_t>(entries.size(), size / sizeof(T)));
  return entries;
}

bool containsAny(const QString& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.contains(QLatin1String(word))) return true;
  }
  return false;
}

// A device lacking a UID or name is treated as absent. One can vanish while the list is being
// walked, and devices() then skips it and carries on.
std::optional<AudioDevice> describe(AudioObjectID id) {
  auto uid = AudioHardware::string(id, kAudioDevicePropertyDeviceUID);
  auto name = AudioHardware::string(id, kAudioObjectPropertyName);
  if (!uid || !name) return std::nullopt;
  return AudioDevice{id, *uid, *name, AudioHardware::channelCount(id, kAudioObjectPropertyScopeInput),
                     AudioHardware::channelCount(id, kAudioObjectPropertyScopeOutput)};
}

}  // namespace

bool AudioDevice::isVirtual() const {
  // The name is lowercased first, so words added to this list must be in lower case to match.
  return containsAny(name.toLower(), {"lumbro vaskelin", "ombrelin", "blackhole", "loopback", "soundflower", "virtual",
                                      "vb-cable", "background music"});
}

size_t qHash(const AudioDevice& device, size_t seed) {
  return qHashMulti(seed, device.id, device.uid, device.name, device.inputChannels, device.outputChannels);
}

AudioHardwareError::AudioHardwareError(QString message)
    : message_(std::move(message)), utf8_(message_.toStdString()) {}

namespace AudioHardware {

UInt32 fourCC(std::string_view code) {
  UInt32 result = 0;
  // The first character ends up in the highest byte: "hdpn" gives 0x6864706E. The unsigned cast
  // keeps bytes above 0x7F from spreading their sign into the higher ones.
  for (char byte : code) result = (result << 8) | static_cast<UInt8>(byte);
  return result;
}

std::vector<AudioDevice> devices() {
  const auto ids = readList<AudioObjectID>(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices));
  std::vector<AudioDevice> result;
  if (!ids) return result;
  for (AudioObjectID id : *ids) {
    if (auto device = describe(id)) result.push_back(std::move(*device));
  }
  return result;
}

std::optional<AudioDevice> device(const QString& uid) {
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, uid.toUtf8().constData(), kCFStringEncodingUTF8);
  if (!text) return std::nullopt;
  const auto where = propertyAddress(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof text, &text, &size, &id);
  CFRelease(text);
  if (status != kAudioHardwareNoError || id == kAudioObjectUnknown) return std::nullopt;
  return describe(id);
}

std::optional<QString> string(AudioObjectID id, AudioObjectPropertySelector selector) {
  const auto where = propertyAddress(selector);
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  const OSStatus status = AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &value);
  if (status != kAudioHardwareNoError || !value) {
    if (value) CFRelease(value);
    return std::nullopt;
  }
  QString text = fromCFString(value);
  CFRelease(value);
  return text;
}

std::optional<UInt32> uint32(AudioObjectID id, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  const auto where = propertyAddress(selector, scope);
  // Nothing means the device lacks the property or it couldn't be read, which callers can tell
  // from a real zero.
  if (!AudioObjectHasProperty(id, &where)) return std::nullopt;
  return readValue<UInt32>(id, where);
}

int channelCount(AudioObjectID id, AudioObjectPropertyScope scope) {
  const auto where = propertyAddress(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(id, &where, 0, nullptr, &size) != kAudioHardwareNoError || size == 0) return 0;
  AlignedBuffer buffer(size);
  if (AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, buffer.data()) != kAudioHardwareNoError) return 0;
  // A reply too short to reach the first buffer would make the subtraction below wrap round to a
  // huge count.
  if (size < offsetof(AudioBufferList, mBuffers)) return 0;
  const auto* list = static_cast<const AudioBufferList*>(buffer.data());
  // Count only the buffers that the returned bytes actually hold.
  const size_t held = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  const size_t count = std::min<size_t>(list->mNumberBuffers, held);
  // Summed in a wider type and capped at 1,048,576, so odd channel counts can't overflow the int.
  // Two buffers with 2 and 1 channels give 3.
  long long channels = 0;
  for (size_t i = 0; i < count; ++i) channels += list->mBuffers[i].mNumberChannels;
  return int(std::min<long long>(channels, 1 << 20));
}

std::optional<double> nominalSampleRate(AudioObjectID id) {
  return readValue<Float64>(id, propertyAddress(kAudioDevicePropertyNominalSampleRate));
}

bool supportsSampleRate(AudioObjectID id, double rate) {
  const auto ranges = readList<AudioValueRange>(id, propertyAddress(kAudioDevicePropertyAvailableNominalSampleRates));
  if (!ranges) return false;
  return std::any_of(ranges->begin(), ranges->end(), [rate](const AudioValueRange& range) {
    // Half a hertz of slack absorbs rounding: a fixed rate given as 44100 to 44100 accepts 44099.5
    // up to 44100.5.
    return range.mMinimum - 0.5 <= rate && rate <= range.mMaximum + 0.5;
  });
}

bool setSampleRate(AudioObjectID id, double rate) {
  // An unreadable rate counts as 0 and so as not yet reached, which lets the wait go on through a
  // brief failure.
  const auto reached = [&] { return std::fabs(nominalSampleRate(id).value_or(0.0) - rate) < 0.5; };
  if (reached()) return true;
  const auto where = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  const Float64 requested = rate;
  if (AudioObjectSetPropertyData(id, &where, 0, nullptr, sizeof requested, &requested) != kAudioHardwareNoError) {
    return false;
  }
  // Devices apply a new rate asynchronously; wait up to about a second.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One last look after the final pause. The calling thread is blocked for the whole wait, 40
  // pauses of 25 ms at most.
  return reached();
}

void checkFloat32(AudioObjectID id, bool input) {
  const auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  const auto streamsAddress = propertyAddress(kAudioDevicePropertyStreams, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(id, &streamsAddress, 0, nullptr, &size) != kAudioHardwareNoError || size == 0) {
    throw AudioHardwareError(input ? QStringLiteral("Device has no input streams.")
                                   : QStringLiteral("Device has no output streams."));
  }
  const auto streams = readList<AudioObjectID>(id, streamsAddress);
  if (!streams || streams->empty()) throw AudioHardwareError(QStringLiteral("Device has no streams."));

  const auto format =
      readValue<AudioStreamBasicDescription>(streams->front(), propertyAddress(kAudioStreamPropertyVirtualFormat));
  if (!format) return;  // an unreadable format is not held against the device
  const bool float32 = format->mFormatID == kAudioFormatLinearPCM && (format->mFormatFlags & kAudioFormatFlagIsFloat) &&
                       format->mBitsPerChannel == 32;
  if (!float32) throw AudioHardwareError(QStringLiteral("Device does not use 32-bit float samples."));
}

OutputKind outputKind(const AudioDevice& device) {
  const QString n = device.name.toLower();
  // A missing transport type becomes 0, which matches none of the transport tests, so the name
  // alone decides.
  const UInt32 t = uint32(device.id, kAudioDevicePropertyTransportType).value_or(0);
  if (t == kAudioDeviceTransportTypeBuiltIn) {
    if (n.contains(QLatin1String("headphone"))) return OutputKind::headphones;
    const auto source = uint32(device.id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    return source == fourCC("hdpn") ? OutputKind::headphones : OutputKind::speakers;
  }
  // Headphone words come before the display transports and speaker words, so a "Headset Display"
  // counts as headphones.
  if (containsAny(n, {"headphone", "airpods", "beats", "buds", "headset", "earphone", "earbud", "earpod", "wh-", "wf-",
                      "quietcomfort", "momentum", "jabra"})) {
    return OutputKind::headphones;
  }
  if (t == kAudioDeviceTransportTypeHDMI || t == kAudioDeviceTransportTypeDisplayPort ||
      t == kAudioDeviceTransportTypeAirPlay) {
    return OutputKind::speakers;
  }
  if (containsAny(n, {"speaker", "display", " tv", "tv ", "soundbar", "homepod", "studio monitor", "sonos"})) {
    return OutputKind::speakers;
  }
  // The speaker words need a space beside "tv" so that it isn't found inside other words; a device
  // called just "TV" is caught here.
  return n == QLatin1String("tv") ? OutputKind::speakers : OutputKind::unknown;
}

bool isBuiltIn(AudioObjectID id) {
  // A device without a transport type compares unequal and is reported as not built in.
  return uint32(id, kAudioDevicePropertyTransportType) == std::optional<UInt32>(kAudioDeviceTransportTypeBuiltIn);
}

}  // namespace AudioHardware
