/*
 * Plays the part of audio hardware for the server: devices whose properties come from a config,
 * whose input is silence, a tone, a sound file or pushed samples, and whose output can be
 * recorded. A registry finds them by UID for the calls in SimulatedDevices, which add, change,
 * feed and drain them. Property reads go through one function, value(), so has, size and data
 * calls agree. Starting IO copies what the IO thread needs out of the config. The registry lock is
 * taken before the server's, and the server must be up before the registry is locked.
 */
#include "CoreAudio/SimulatedDevices.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/PropertyValue.h"
#include "Realtime/SpscRing.h"

namespace hal {

namespace {


// Packed 32-bit float PCM, where a packet is one frame: 2 channels give 8 bytes per frame and per
// packet.
AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

// Rates are compared with a tolerance of half a hertz, so 44100.2 matches a listed 44100 but 44101
// does not.
bool knownRate(const std::vector<Float64>& rates, Float64 rate) {
  return std::any_of(rates.begin(), rates.end(), [&](Float64 r) { return std::fabs(r - rate) < 0.5; });
}

// A whole sound file, interleaved; false when it does not open or is empty.
bool loadFile(const std::string& path, std::vector<float>& samples, UInt32& channels) {
  // libsndfile expects the format field to be zero when a file is opened for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return false;
  samples.assign(size_t(info.frames) * size_t(info.channels), 0.0f);
  sf_count_t got = sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  // The read returns frames, not samples, and may return fewer than the header announced: 1000
  // stereo frames announced and 900 read leave 1800 samples. A negative count becomes an empty
  // vector and so a failed load.
  samples.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
  channels = UInt32(info.channels);
  return !samples.empty();
}

}  // namespace

// The config belongs to the server lock, while io_ is a copy for the IO thread, refreshed by
// ioShape(). The sample rings exist from construction or not at all, so other threads can test
// their pointers without a lock.
class SimulatedDevice final : public ServerDevice {
 public:
  SimulatedDevice(AudioServer& server, SimulatedDeviceConfig c, std::vector<float> file, UInt32 fileChannels)
      : config(std::move(c)), server_(server), file_(std::move(file)), fileChannels_(fileChannels) {
    bufferFrames_.store(config.bufferFrameSize);
    // The ring holds pushSeconds of interleaved samples: 0.5 s at 48000 Hz with 2 channels is
    // 24000 frames, or 48000 samples. The two max calls keep the size at 1 or more when the time
    // or the channel count is zero. The recording ring is sized the same way from the output side.
    if (config.source.kind == SampleSource::Kind::Pushed)
      pushed_ = std::make_unique<realtime::SpscRing>(
          UInt32(std::max(1.0, config.source.pushSeconds * config.nominalRate) * std::max<UInt32>(1, config.inputChannels)));
    if (config.record)
      recorded_ = std::make_unique<realtime::SpscRing>(
          UInt32(std::max(1.0, config.recordSeconds * config.nominalRate) * std::max<UInt32>(1, config.outputChannels)));
  }

  SimulatedDeviceConfig config;  // under the server lock
  // Members are initialised in the order they are declared, so this must stay below config. Being
  // const, it lets push() read the channel count without the server lock.
  const UInt32 pushChannels = config.inputChannels;     // fixed while a pushed ring exists
  const UInt32 recordChannels = config.outputChannels;  // fixed while recording

  void setBufferFrames(UInt32 frames) { bufferFrames_.store(frames); }

  bool hasInput() const { return config.inputChannels > 0; }
  bool hasOutput() const { return config.outputChannels > 0; }
  UInt32 streamCount() const { return (hasInput() ? 1 : 0) + (hasOutput() ? 1 : 0); }
  // The input stream is listed first and the output stream last, so a device with one stream finds
  // it from either end. The ids exist once the server has added the device; before that the list
  // is empty and these must not be called.
  AudioObjectID inputStream() const { return hasInput() ? streamIDs()[0] : kAudioObjectUnknown; }
  AudioObjectID outputStream() const { return hasOutput() ? streamIDs().back() : kAudioObjectUnknown; }
  // Data source changes are announced in this scope. A device with both directions counts as an
  // input here.
  AudioObjectPropertyScope directionScope() const {
    return hasInput() ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
  }
  realtime::SpscRing* pushedRing() { return pushed_.get(); }
  realtime::SpscRing* recordRing() { return recorded_.get(); }
  // Swaps the samples readInput() reads without a lock, so update() calls it inside a withDevice
  // that stops and restarts IO.
  void setFile(std::vector<float> samples, UInt32 channels) {  // IO stopped
    file_ = std::move(samples);
    fileChannels_ = channels;
  }

  // The status is dropped on purpose: a property whose read is set to fail still exists.
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& a) override {
    PropertyValue v;
    OSStatus s;
    return value(object, a, v, s);
  }

  // Three properties of the device itself can be set, and none of a stream's. The data source has
  // to exist first: with no sources configured, value() fails and the answer is an unknown
  // property.
  OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& a, Boolean* out) override {
    PropertyValue v;
    OSStatus s;
    if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
    *out = object == id() && (a.mSelector == kAudioDevicePropertyNominalSampleRate ||
                              a.mSelector == kAudioDevicePropertyBufferFrameSize ||
                              a.mSelector == kAudioDevicePropertyDataSource);
    return kAudioHardwareNoError;
  }

  // Configured read failures are reported here too, so a client meets them when it asks for the
  // size, before it asks for the data.
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                               UInt32* out) override {
    PropertyValue v;
    OSStatus s = kAudioHardwareNoError;
    if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
    if (s != kAudioHardwareNoError) return s;
    *out = v.size();
    return kAudioHardwareNoError;
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                           UInt32* ioSize, void* out) override {
    PropertyValue v;
    OSStatus s = kAudioHardwareNoError;
    if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
    if (s != kAudioHardwareNoError) return s;
    return v.copyOut(ioSize, out);
  }

  // Runs with the server lock held. An unknown property is told apart from one that exists but
  // cannot be set, and a stream's properties fall in the second group. The size is checked before
  // the data is read as a number.
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                           UInt32 size, const void* data) override {
    PropertyValue v;
    OSStatus s;
    if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
    if (object != id()) return kAudioHardwareUnsupportedOperationError;
    switch (a.mSelector) {
      case kAudioDevicePropertyNominalSampleRate: {
        if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 rate = *static_cast<const Float64*>(data);
        // The rate must be listed whatever the configured behaviour. After that, Refuse gives an
        // error, while Ignore reports success and changes nothing.
        if (!knownRate(config.availableRates, rate)) return kAudioHardwareIllegalOperationError;
        if (config.rateChange == RateChangeBehaviour::Refuse) return kAudioHardwareIllegalOperationError;
        if (config.rateChange == RateChangeBehaviour::Ignore || rate == config.nominalRate)
          return kAudioHardwareNoError;
        AudioServer& server = server_;
        AudioObjectID device = id();
        // The rate changes later on the notification thread, even with a delay of 0, so a client
        // that reads it back straight after setting it may still see the old one. The job carries
        // the id and not this object, and has withDevice find the device and restart its IO, so
        // that ioShape() picks up the new rate.
        server_.schedule(config.rateChangeDelayMs, [&server, device, rate] {
          Float64 before = 0;
          std::vector<AudioObjectID> streams;
          server.withDevice(device, true, [&](ServerDevice& d) {
            auto& sim = static_cast<SimulatedDevice&>(d);
            before = sim.config.nominalRate;
            sim.config.nominalRate = rate;
            streams = d.streamIDs();
          });
          // Two requests for the same rate may both be queued; the second finds it already set and
          // tells nobody. Listeners are told after withDevice has returned.
          if (before != rate) server.rateChanged(device, streams);
        });
        return kAudioHardwareNoError;
      }
      case kAudioDevicePropertyBufferFrameSize: {
        if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 frames = *static_cast<const UInt32*>(data);
        // Both ends are allowed: 16 and 4096 pass, 15 and 4097 are refused.
        if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return kAudioHardwareIllegalOperationError;
        // The size is kept twice, in config for property reads and in an atomic that can be read
        // without the lock, so both must change together. Setting the present size succeeds
        // without a notification.
        if (frames != config.bufferFrameSize) {
          config.bufferFrameSize = frames;
          bufferFrames_.store(frames);
          AudioObjectPropertyAddress changed = propertyAddress(kAudioDevicePropertyBufferFrameSize);
          server_.propertiesChanged(id(), 1, &changed);
        }
        return kAudioHardwareNoError;
      }
      case kAudioDevicePropertyDataSource: {
        if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 source = *static_cast<const UInt32*>(data);
        // The source must be one the device lists. A new one has no effect on the samples, but it
        // decides the terminal type an output stream reports.
        if (std::find(config.dataSources.begin(), config.dataSources.end(), source) == config.dataSources.end())
          return kAudioHardwareIllegalOperationError;
        if (source != config.dataSource) {
          config.dataSource = source;
          AudioObjectPropertyAddress changed = propertyAddress(kAudioDevicePropertyDataSource, directionScope());
          server_.propertiesChanged(id(), 1, &changed);
        }
        return kAudioHardwareNoError;
      }
      default: return kAudioHardwareUnsupportedOperationError;
    }
  }

  bool uid(std::string& out) override {
    out = config.uid;
    return true;
  }
  bool isHidden() override { return config.hidden; }
  // With canBeDefault set, a device still qualifies only for a direction it has channels in.
  bool canBeDefault(bool input) override { return config.canBeDefault && (input ? hasInput() : hasOutput()); }

  // Does more than report the shape: it refreshes the IO thread's copy and restarts the clock. It
  // must therefore run while no cycle is under way, and a config change that affects samples takes
  // effect at the next call.
  IOShape ioShape() override {
    IOShape shape;
    shape.sampleRate = config.nominalRate;
    shape.inputChannels = config.inputChannels;
    shape.outputChannels = config.outputChannels;
    shape.inputSafetyOffset = config.safetyOffset;
    shape.outputSafetyOffset = config.safetyOffset;
    shape.maxBufferFrames = kMaxBufferFrames;
    // What the IO thread reads, fixed until the next start.
    io_.source = config.source;
    io_.channels = config.inputChannels;
    io_.outChannels = config.outputChannels;
    // The angle the tone advances per frame: 1000 Hz at 48000 Hz gives about 0.131 radians, so a
    // full wave takes 48 frames. The phase itself is left as it was.
    io_.phaseStep = 2.0 * std::numbers::pi * config.source.toneHz / config.nominalRate;
    // Sample time 0 now falls on the present host time, and the new seed tells the reader of
    // clock() that earlier time stamps no longer apply.
    anchorHost_ = server_.hostTime();
    ++seed_;
    return shape;
  }

  OSStatus addClient(UInt32) override { return kAudioHardwareNoError; }
  void removeClient(UInt32) override {}
  // failStart makes each start fail, to show how a client copes with hardware that will not run.
  OSStatus startIO(UInt32) override { return config.failStart ? kAudioHardwareUnspecifiedError : kAudioHardwareNoError; }
  void stopIO(UInt32) override {}

  // Gives the same pair for the whole run: sample 0 and the host time it fell on. Later positions
  // have to be worked out from the host time and the nominal rate, so this clock does not drift.
  bool clock(Float64& sampleTime, UInt64& hostTime, UInt64& seed) override {
    sampleTime = 0;
    hostTime = anchorHost_;
    seed = seed_;
    return true;
  }

  // Fills the whole buffer whatever the source. It works from io_, the file samples and the ring,
  // and takes no server lock, as it runs on the IO thread.
  void readInput(const IOCycle& cycle, float* out) override {
    const UInt32 ch = io_.channels;
    const size_t n = size_t(cycle.frames) * ch;
    switch (io_.source.kind) {
      case SampleSource::Kind::Silence: std::fill_n(out, n, 0.0f); break;
      case SampleSource::Kind::Tone:
        for (UInt32 i = 0; i < cycle.frames; ++i) {
          float v = io_.source.toneLevel * float(std::sin(io_.phase));
          io_.phase += io_.phaseStep;
          // Keeps the phase below one turn so that it stays precise over long runs. One
          // subtraction is enough while the step is under a full turn, that is, while the tone is
          // below the sample rate.
          if (io_.phase >= 2.0 * std::numbers::pi) io_.phase -= 2.0 * std::numbers::pi;
          for (UInt32 c = 0; c < ch; ++c) out[i * ch + c] = v;
        }
        break;
      case SampleSource::Kind::File: {
        // The check avoids a division by zero when no file was loaded; zero frames then give
        // silence below.
        const size_t fileFrames = fileChannels_ > 0 ? file_.size() / fileChannels_ : 0;
        for (UInt32 i = 0; i < cycle.frames; ++i) {
          // At the end a looping file goes back to its first frame; otherwise the position stays
          // at the end and the remaining frames are zero. Device channels beyond the file's repeat
          // its last one, so a mono file fills both sides of a stereo device, and a stereo file
          // gives a mono device its first channel.
          if (io_.filePos >= fileFrames && io_.source.loop) io_.filePos = 0;
          for (UInt32 c = 0; c < ch; ++c)
            out[i * ch + c] =
                io_.filePos < fileFrames ? file_[io_.filePos * fileChannels_ + std::min(c, fileChannels_ - 1)] : 0.0f;
          if (io_.filePos < fileFrames) ++io_.filePos;
        }
        break;
      }
      case SampleSource::Kind::Pushed: {
        // Missing samples become silence: if a mono cycle wants 512 and 200 are queued, the last
        // 312 are zero.
        uint32_t got = pushed_ ? pushed_->pop(out, uint32_t(n)) : 0;
        std::fill(out + got, out + n, 0.0f);
        break;
      }
    }
  }

  void writeOutput(const IOCycle& cycle, const float* in) override {
    // Without a recording ring the clients' output is discarded.
    if (recorded_) recorded_->push(in, uint32_t(size_t(cycle.frames) * io_.outChannels), io_.outChannels);
  }

  // Value of a property of the device or its stream; false when it has none.
  bool value(AudioObjectID object, const AudioObjectPropertyAddress& a, PropertyValue& out, OSStatus& status) {
    // The return value says whether the property exists and status says whether reading it works.
    // The simulated failures set an error and still return true.
    status = kAudioHardwareNoError;
    if (object != id()) return streamValue(object, a, out, status);
    // Both flags are false for the global scope. That means either direction for the stream lists
    // and the default-device question, but zero channels for the stream configuration.
    const bool in = a.mScope == kAudioObjectPropertyScopeInput, outScope = a.mScope == kAudioObjectPropertyScopeOutput;
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
      case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioDeviceClassID)); return true;
      case kAudioObjectPropertyOwner: out = PropertyValue::of(UInt32(kAudioObjectSystemObject)); return true;
      case kAudioObjectPropertyName:
        if (config.failNameRead) status = kAudioHardwareUnspecifiedError;
        out = PropertyValue::string(config.name);
        return true;
      case kAudioObjectPropertyManufacturer: out = PropertyValue::string(config.manufacturer); return true;
      case kAudioDevicePropertyDeviceUID:
        if (config.failUIDRead) status = kAudioHardwareUnspecifiedError;
        out = PropertyValue::string(config.uid);
        return true;
      case kAudioDevicePropertyModelUID:
        // With no model UID set, one is made from the device's: "Mic" gives "Mic:model".
        out = PropertyValue::string(config.modelUID.empty() ? config.uid + ":model" : config.modelUID);
        return true;
      case kAudioDevicePropertyTransportType: out = PropertyValue::of(config.transportType); return true;
      case kAudioDevicePropertyDeviceIsAlive: out = PropertyValue::of(UInt32(1)); return true;
      case kAudioDevicePropertyIsHidden: out = PropertyValue::of(UInt32(config.hidden ? 1 : 0)); return true;
      case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        out = PropertyValue::of(UInt32(config.canBeDefault && (in ? hasInput() : outScope ? hasOutput() : true)));
        return true;
      case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        out = PropertyValue::of(UInt32(config.canBeDefault && hasOutput()));
        return true;
      case kAudioDevicePropertyLatency: out = PropertyValue::of(config.latency); return true;
      case kAudioDevicePropertySafetyOffset: out = PropertyValue::of(config.safetyOffset); return true;
      case kAudioDevicePropertyClockDomain: out = PropertyValue::of(UInt32(0)); return true;
      // The device is related to itself alone.
      case kAudioDevicePropertyRelatedDevices: out = PropertyValue::list(std::vector<AudioObjectID>{id()}); return true;
      case kAudioDevicePropertyNominalSampleRate: out = PropertyValue::of(config.nominalRate); return true;
      case kAudioDevicePropertyAvailableNominalSampleRates: {
        std::vector<AudioValueRange> ranges;
        // The listed rates are single values, not spans, so both ends of the range are the same.
        for (Float64 r : config.availableRates) ranges.push_back({r, r});
        out = PropertyValue::list(ranges);
        return true;
      }
      case kAudioDevicePropertyBufferFrameSize: out = PropertyValue::of(config.bufferFrameSize); return true;
      case kAudioDevicePropertyBufferFrameSizeRange:
        out = PropertyValue::of(AudioValueRange{Float64(kMinBufferFrames), Float64(kMaxBufferFrames)});
        return true;
      case kAudioDevicePropertyStreamConfiguration: {
        UInt32 ch = in ? config.inputChannels : outScope ? config.outputChannels : 0;
        AudioBufferList list{};
        list.mNumberBuffers = ch > 0 ? 1 : 0;
        // One interleaved buffer carries the channels of a direction: 2 channels of 4-byte floats
        // at 512 frames make 4096 bytes. The data pointer is null because this describes a layout
        // and holds no samples.
        list.mBuffers[0] = {ch, UInt32(ch * sizeof(float) * config.bufferFrameSize), nullptr};
        out = PropertyValue::of(list);
        // The struct has room for one buffer built in. With no channels the value is cut back to
        // the part before it, so its size agrees with a count of 0.
        if (ch == 0) out.bytes.resize(offsetof(AudioBufferList, mBuffers));
        return true;
      }
      case kAudioDevicePropertyStreams:
      case kAudioObjectPropertyOwnedObjects: {
        std::vector<AudioObjectID> ids;
        // The input scope leaves out the output stream and the output scope the input one; the
        // global scope lists both, input first, matching the order of streamIDs().
        if (hasInput() && !outScope) ids.push_back(inputStream());
        if (hasOutput() && !in) ids.push_back(outputStream());
        out = PropertyValue::list(ids);
        return true;
      }
      case kAudioDevicePropertyDataSource:
        // Leaves the switch for the unknown-property result below, so a device without sources
        // does not have this property at all.
        if (config.dataSources.empty()) break;
        out = PropertyValue::of(config.dataSource);
        return true;
      case kAudioDevicePropertyDataSources:
        if (config.dataSources.empty()) break;
        out = PropertyValue::list(config.dataSources);
        return true;
      case kAudioObjectPropertyControlList: out = PropertyValue::list(std::vector<AudioObjectID>{}); return true;
      default: break;
    }
    status = kAudioHardwareUnknownPropertyError;
    return false;
  }

 private:
  // An object that is not the input stream is taken to be the output stream, so the caller must
  // pass an id this device owns.
  bool streamValue(AudioObjectID object, const AudioObjectPropertyAddress& a, PropertyValue& out, OSStatus& status) {
    const bool input = object == inputStream();
    const UInt32 ch = input ? config.inputChannels : config.outputChannels;
    switch (a.mSelector) {
      case kAudioObjectPropertyBaseClass: out = PropertyValue::of(UInt32(kAudioObjectClassID)); return true;
      case kAudioObjectPropertyClass: out = PropertyValue::of(UInt32(kAudioStreamClassID)); return true;
      case kAudioObjectPropertyOwner: out = PropertyValue::of(id()); return true;
      case kAudioObjectPropertyName: out = PropertyValue::string(config.name); return true;
      case kAudioObjectPropertyOwnedObjects: out = PropertyValue::list(std::vector<AudioObjectID>{}); return true;
      case kAudioStreamPropertyIsActive: out = PropertyValue::of(UInt32(1)); return true;
      case kAudioStreamPropertyDirection:
        out = PropertyValue::of(UInt32(input ? kAudioStreamDirectionInput : kAudioStreamDirectionOutput));
        return true;
      case kAudioStreamPropertyTerminalType: {
        // An input reports a microphone whatever its source. An output reports headphones when its
        // current source is hdpn and a speaker otherwise, so changing the source changes this too.
        UInt32 t = input ? kAudioStreamTerminalTypeMicrophone
                         : config.dataSource == FourCC("hdpn") ? kAudioStreamTerminalTypeHeadphones
                                                               : kAudioStreamTerminalTypeSpeaker;
        out = PropertyValue::of(t);
        return true;
      }
      case kAudioStreamPropertyStartingChannel: out = PropertyValue::of(UInt32(1)); return true;
      case kAudioStreamPropertyLatency: out = PropertyValue::of(UInt32(0)); return true;
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        // The format is still filled in, but the getters return the error before they use it.
        if (config.failFormatRead) status = kAudioHardwareUnspecifiedError;
        out = PropertyValue::of(floatFormat(config.nominalRate, ch));
        return true;
      case kAudioStreamPropertyAvailableVirtualFormats:
      case kAudioStreamPropertyAvailablePhysicalFormats: {
        std::vector<AudioStreamRangedDescription> formats;
        // One format per available rate, each a float format with a range of that single rate.
        for (Float64 r : config.availableRates) formats.push_back({floatFormat(r, ch), {r, r}});
        out = PropertyValue::list(formats);
        return true;
      }
      default: status = kAudioHardwareUnknownPropertyError; return false;
    }
  }

  // Tone phase and file position live here and not in the config because readInput() advances them
  // as it goes. ioShape() leaves both alone.
  struct IOState {
    SampleSource source;
    UInt32 channels = 0, outChannels = 0;
    double phase = 0, phaseStep = 0;
    size_t filePos = 0;
  };

  AudioServer& server_;
  std::vector<float> file_;
  UInt32 fileChannels_ = 0;
  std::unique_ptr<realtime::SpscRing> pushed_;
  std::unique_ptr<realtime::SpscRing> recorded_;
  IOState io_;  // the IO thread's; set by ioShape() before it starts
  UInt64 anchorHost_ = 0;
  UInt64 seed_ = 0;
};

namespace {

// Its lock guards the list and is held while server calls are made. Code that holds the server
// lock must therefore not take this one, or the two could wait for each other.
struct Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<SimulatedDevice>> devices;

  // The caller holds the registry lock. Reading the UID without the server lock works because
  // update() refuses to change it.
  std::shared_ptr<SimulatedDevice> find(const std::string& uid) {
    for (auto& d : devices)
      if (d->config.uid == uid) return d;
    return nullptr;
  }
};

// Built on first use, so it is ready however early the server starts.
Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds the registry lock. An empty or already used UID, a device without channels, a
// buffer size out of range or an unreadable sound file gives kAudioObjectUnknown, and neither the
// registry nor the server is touched.
AudioObjectID addTo(AudioServer& server, Registry& r, const SimulatedDeviceConfig& config) {
  if (config.uid.empty() || r.find(config.uid) != nullptr) return kAudioObjectUnknown;
  if (config.inputChannels == 0 && config.outputChannels == 0) return kAudioObjectUnknown;
  // Written as a negation so that a rate that is not a number is refused along with zero and
  // negative ones.
  if (!(config.nominalRate > 0) || config.bufferFrameSize < kMinBufferFrames ||
      config.bufferFrameSize > kMaxBufferFrames)
    return kAudioObjectUnknown;
  std::vector<float> file;
  UInt32 fileChannels = 0;
  if (config.source.kind == SampleSource::Kind::File && !loadFile(config.source.path, file, fileChannels))
    return kAudioObjectUnknown;
  auto device = std::make_shared<SimulatedDevice>(server, config, std::move(file), fileChannels);
  r.devices.push_back(device);
  return server.addDevice(device, device->streamCount(), true);
}

// Takes the server as an argument instead of calling shared(), because installDefaultHardware()
// also comes here while the server is starting. The old devices are removed first, so the new set
// may use their UIDs again. A config that addTo refuses is skipped and the rest are still added.
void configureOn(AudioServer& server, const std::vector<SimulatedDeviceConfig>& devices,
                 const std::string& defaultInputUID, const std::string& defaultOutputUID) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  for (auto& d : r.devices) server.removeDevice(d->id());
  r.devices.clear();
  for (const auto& config : devices) addTo(server, r, config);
  // Set last, when the new devices can be found by UID; this also tells listeners if a default
  // moved.
  server.setHardwareDefaults(defaultInputUID, defaultOutputUID);
}

// The device behind a UID, once the server (and with it the hardware) is up.
std::shared_ptr<SimulatedDevice> findDevice(const std::string& uid) {
  // Called for its effect, before the registry lock is taken. The shared pointer returned keeps
  // the device alive for the caller even if it is removed meanwhile.
  AudioServer::shared();
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  return r.find(uid);
}

}  // namespace

namespace SimulatedDevices {

std::vector<SimulatedDeviceConfig> defaultSet() {
  // Makes a device with a single data source, which is also the selected one. Fields not set here
  // keep the config's own defaults.
  auto builtIn = [](const char* name, const char* uid, UInt32 inputs, UInt32 outputs, UInt32 source) {
    SimulatedDeviceConfig c;
    c.name = name;
    c.uid = uid;
    c.inputChannels = inputs;
    c.outputChannels = outputs;
    c.dataSources = {source};
    c.dataSource = source;
    return c;
  };
  return {builtIn("Built-in Microphone", "BuiltInMicrophoneDevice", 1, 0, FourCC("imic")),
          builtIn("Built-in Speakers", "BuiltInSpeakerDevice", 0, 2, FourCC("ispk")),
          builtIn("External Headphones", "BuiltInHeadphoneOutputDevice", 0, 2, FourCC("hdpn"))};
}

void configure(const std::vector<SimulatedDeviceConfig>& devices, const std::string& defaultInputUID,
               const std::string& defaultOutputUID) {
  configureOn(AudioServer::shared(), devices, defaultInputUID, defaultOutputUID);
}

AudioObjectID add(const SimulatedDeviceConfig& device) {
  AudioServer& server = AudioServer::shared();  // first: starting it takes the registry
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  return addTo(server, r, device);
}

bool remove(const std::string& uid) {
  AudioServer& server = AudioServer::shared();
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  // This copy of the pointer keeps the device alive after the registry drops it, so its id can
  // still be read for the server.
  auto device = r.find(uid);
  if (device == nullptr) return false;
  r.devices.erase(std::find(r.devices.begin(), r.devices.end(), device));
  return server.removeDevice(device->id());
}

bool current(const std::string& uid, SimulatedDeviceConfig& out) {
  AudioServer& server = AudioServer::shared();
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  auto device = r.find(uid);
  if (device == nullptr) return false;
  // Copied under the server lock, since clients' property calls change the config under it. IO is
  // not interrupted. False also covers a device the server no longer has.
  return server.withDevice(device->id(), false, [&](ServerDevice&) { out = device->config; });
}

// Lets the caller edit a copy of the config, checks the result, applies it in one step and then
// tells listeners what differs. A refused change leaves the device as it was.
bool update(const std::string& uid, const std::function<void(SimulatedDeviceConfig&)>& change) {
  AudioServer& server = AudioServer::shared();
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  auto device = r.find(uid);
  if (device == nullptr) return false;
  SimulatedDeviceConfig before;
  server.withDevice(device->id(), false, [&](ServerDevice&) { before = device->config; });
  SimulatedDeviceConfig after = before;
  // Runs with the registry lock held but not the server's, so it must not call back into functions
  // that lock the registry.
  change(after);
  // The UID must stay because it is the registry's key. A direction may not appear or vanish,
  // since the stream ids were given out when the device was added; going from 1 input channel to 2
  // is accepted, from 1 to 0 is not.
  if (after.uid != before.uid || (after.inputChannels > 0) != (before.inputChannels > 0) ||
      (after.outputChannels > 0) != (before.outputChannels > 0) || !(after.nominalRate > 0) ||
      after.bufferFrameSize < kMinBufferFrames || after.bufferFrameSize > kMaxBufferFrames)
    return false;
  // The pushed-sample and recording rings are made with the device, for its
  // channel count.
  if ((after.source.kind == SampleSource::Kind::Pushed) != (device->pushedRing() != nullptr) ||
      after.record != (device->recordRing() != nullptr) ||
      (device->pushedRing() != nullptr && after.inputChannels != before.inputChannels) ||
      (device->recordRing() != nullptr && after.outputChannels != before.outputChannels))
    return false;
  // The file is read again only when its path changes or the source was not a file before.
  const bool newFile = after.source.kind == SampleSource::Kind::File &&
                       (before.source.kind != SampleSource::Kind::File || after.source.path != before.source.path);
  std::vector<float> file;
  UInt32 fileChannels = 0;
  // Loaded before withDevice, so that disk reads do not hold the server lock and a failed load
  // changes nothing.
  if (newFile && !loadFile(after.source.path, file, fileChannels)) return false;
  // These are the values ioShape() hands to the IO thread at start, plus the file samples, so a
  // running device has to restart to use them. A new name, data source or buffer size goes through
  // without a break in the sound.
  const bool restartIO = after.nominalRate != before.nominalRate || after.inputChannels != before.inputChannels ||
                         after.outputChannels != before.outputChannels || after.safetyOffset != before.safetyOffset ||
                         newFile || after.source.kind != before.source.kind ||
                         after.source.toneHz != before.source.toneHz ||
                         after.source.toneLevel != before.source.toneLevel || after.source.loop != before.source.loop;
  server.withDevice(device->id(), restartIO, [&](ServerDevice&) {
    // The config, the atomic buffer size and the file samples change inside one call, so that a
    // property read does not see a mixture.
    device->config = after;
    device->setBufferFrames(after.bufferFrameSize);
    if (newFile) device->setFile(std::move(file), fileChannels);
  });

  std::vector<AudioObjectPropertyAddress> changed;
  // Gathers an address for each difference, so that one call below reports them together; an edit
  // that changed nothing sends nothing.
  auto note = [&](bool differs, AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
    if (differs) changed.push_back(propertyAddress(s, scope));
  };
  const UInt32 glob = kAudioObjectPropertyScopeGlobal;
  note(after.name != before.name, kAudioObjectPropertyName, glob);
  note(after.transportType != before.transportType, kAudioDevicePropertyTransportType, glob);
  note(after.dataSource != before.dataSource, kAudioDevicePropertyDataSource, device->directionScope());
  note(after.dataSources != before.dataSources, kAudioDevicePropertyDataSources, device->directionScope());
  note(after.bufferFrameSize != before.bufferFrameSize, kAudioDevicePropertyBufferFrameSize, glob);
  note(after.availableRates != before.availableRates, kAudioDevicePropertyAvailableNominalSampleRates, glob);
  note(after.hidden != before.hidden, kAudioDevicePropertyIsHidden, glob);
  note(after.inputChannels != before.inputChannels, kAudioDevicePropertyStreamConfiguration,
       kAudioObjectPropertyScopeInput);
  note(after.outputChannels != before.outputChannels, kAudioDevicePropertyStreamConfiguration,
       kAudioObjectPropertyScopeOutput);
  if (!changed.empty()) server.propertiesChanged(device->id(), UInt32(changed.size()), changed.data());
  // The registry lock held here is the one the stream ids were given under.
  if (after.nominalRate != before.nominalRate) server.rateChanged(device->id(), device->streamIDs());
  // The system object's device list leaves hidden devices out, so its listeners need to know as
  // well.
  if (after.hidden != before.hidden) {
    AudioObjectPropertyAddress list = propertyAddress(kAudioHardwarePropertyDevices);
    server.propertiesChanged(kAudioObjectSystemObject, 1, &list);
  }
  return true;
}

size_t push(const std::string& uid, const float* interleaved, size_t frames) {
  std::shared_ptr<SimulatedDevice> device = findDevice(uid);
  // Gives 0 for an unknown UID and for a device without a pushed source; the channel check also
  // guards the division below.
  if (device == nullptr || device->pushedRing() == nullptr || device->pushChannels == 0) return 0;
  const UInt32 ch = device->pushChannels;
  // The ring counts samples and the caller counts frames: 480 stereo frames go in as 960 samples,
  // and 960 stored come back as 480. A smaller result means the ring had no room for the rest.
  return device->pushedRing()->push(interleaved, uint32_t(frames * ch), ch) / ch;
}

// Removes what it returns, so the next call continues where this one ended. An unknown UID and a
// device that does not record both give an empty vector.
std::vector<float> takeRecorded(const std::string& uid) {
  std::shared_ptr<SimulatedDevice> device = findDevice(uid);
  std::vector<float> out;
  if (device == nullptr || device->recordRing() == nullptr) return out;
  out.resize(device->recordRing()->queued());
  // The vector is first sized for what is queued, then cut to what was really taken.
  out.resize(device->recordRing()->pop(out.data(), uint32_t(out.size())));
  return out;
}

}  // namespace SimulatedDevices

// Works on the server it is given and does not ask for the shared one, which may still be
// starting. The two UIDs must match those in defaultSet().
void installDefaultHardware(AudioServer& server) {
  configureOn(server, SimulatedDevices::defaultSet(), "BuiltInMicrophoneDevice", "BuiltInSpeakerDevice");
}

}  // namespace hal
