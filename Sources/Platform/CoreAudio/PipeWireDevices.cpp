/*
 * Turns the properties of a PipeWire node and its card into a device configuration, and runs that
 * device's IO through one pw_stream. describe() fills the configuration, and the property methods
 * answer from it through value(), apart from the buffer size, which clients may change. ioShape()
 * has to run before start(), since it fixes the rate and channel count the stream is opened with.
 * From then on the stream's process callback hands its buffers to the DeviceIOThread, until stop()
 * or until stateChanged() reports the stream lost.
 */
#include "CoreAudio/PipeWireDevices.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/DeviceIOThread.h"
#include "CoreAudio/HardwareDeviceProperties.h"

namespace hal {

namespace {

// Rates outside this span are no rate a device runs at: the graph's is used.
constexpr Float64 kLowestRate = 8000;
constexpr Float64 kHighestRate = 768000;

// A missing key and an empty value both give null, so callers fall through to their next choice.
// The pointer leads into the map and lasts only as long as that entry.
const std::string* find(const PipeWireProps& props, const char* key) {
  auto it = props.find(key);
  return it != props.end() && !it->second.empty() ? &it->second : nullptr;
}

bool contains(const std::string* text, const char* word) {
  return text != nullptr && text->find(word) != std::string::npos;
}

// The order of the tests decides: a node without a card is virtual whatever its name says, and
// Bluetooth and USB win over the name tests, so a USB card with an "hdmi" profile stays USB.
UInt32 transportFor(const PipeWireProps& node, const PipeWireProps& card) {
  const std::string* api = find(card, "device.api");
  const std::string* bus = find(card, "device.bus");
  if (find(node, "device.id") == nullptr || card.empty()) return kAudioDeviceTransportTypeVirtual;
  if ((api != nullptr && *api == "bluez5") || (bus != nullptr && *bus == "bluetooth")) {
    // LE Audio runs the BAP profiles with the LC3 codec.
    const std::string* profile = find(node, "api.bluez5.profile");
    const std::string* codec = find(node, "api.bluez5.codec");
    if (contains(profile, "bap") || (codec != nullptr && *codec == "lc3")) return kAudioDeviceTransportTypeBluetoothLE;
    return kAudioDeviceTransportTypeBluetooth;
  }
  if (bus != nullptr && *bus == "usb") return kAudioDeviceTransportTypeUSB;
  const std::string* name = find(node, "node.name");
  const std::string* profile = find(node, "device.profile.name");
  if (contains(name, "hdmi") || contains(profile, "hdmi")) return kAudioDeviceTransportTypeHDMI;
  if (contains(name, "displayport") || contains(profile, "displayport")) return kAudioDeviceTransportTypeDisplayPort;
  return kAudioDeviceTransportTypeBuiltIn;
}

// The form factor has to match exactly, on the node or the card, while the route needs only
// contain the word, as "analog-output-headphones" does. A null route counts as no headphones.
bool headphonesFor(const PipeWireProps& node, const PipeWireProps& card, const PipeWireRoute* route) {
  for (const PipeWireProps* props : {&node, &card}) {
    const std::string* form = find(*props, "device.form-factor");
    if (form != nullptr && (*form == "headphone" || *form == "headset")) return true;
  }
  return route != nullptr && route->name.find("headphone") != std::string::npos;
}

// Missing text and text that doesn't start with a number both give 0, which describe() treats as
// not given.
Float64 number(const std::string* text) { return text != nullptr ? std::strtod(text->c_str(), nullptr) : 0; }

}  // namespace

namespace PipeWireDevices {

// An exact match, so longer classes such as "Audio/Source/Virtual" are left out.
bool isDeviceClass(const std::string& mediaClass) {
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Sink";
}

// Builds into a local and moves it to out only at the end, so out is untouched when the result is
// false. The UID matters beyond display: start() passes it to PipeWire as the stream's target.
bool describe(const PipeWireProps& node, const PipeWireProps& card, const PipeWireRoute* route,
              const PipeWireGraph& graph, SimulatedDeviceConfig& out) {
  const std::string* mediaClass = find(node, "media.class");
  const std::string* name = find(node, "node.name");
  if (mediaClass == nullptr || !isDeviceClass(*mediaClass) || name == nullptr) return false;
  const bool input = *mediaClass == "Audio/Source";
  SimulatedDeviceConfig c;
  c.uid = *name;
  const std::string* description = find(node, "node.description");
  if (description == nullptr) description = find(node, "node.nick");
  c.name = description != nullptr ? *description : *name;
  const std::string* vendor = find(card, "device.vendor.name");
  c.manufacturer = vendor != nullptr ? *vendor : "PipeWire";
  c.modelUID = c.uid + ":model";
  c.transportType = transportFor(node, card);
  // Clamped before the cast, because converting a negative double to unsigned is undefined. "-1"
  // or no value becomes 0 and then stereo; "128" becomes 64.
  const UInt32 channels = UInt32(std::clamp(number(find(node, "audio.channels")), 0.0, 64.0));
  (input ? c.inputChannels : c.outputChannels) = channels > 0 ? channels : 2;
  Float64 rate = number(find(node, "audio.rate"));
  // Written as a negated range so that NaN fails it too. With no audio.rate the value is 0, so a
  // forced rate of 44100 is taken, or the graph's rate when none is forced.
  if (!(rate >= kLowestRate && rate <= kHighestRate)) rate = graph.forcedRate > 0 ? graph.forcedRate : graph.rate;
  if (!(rate >= kLowestRate && rate <= kHighestRate)) rate = 48000;
  c.nominalRate = rate;
  c.availableRates = graph.allowedRates;
  // The nominal rate has to be among the available ones: 44100 with {48000} allowed gives {44100,
  // 48000} after the sort.
  if (std::find(c.availableRates.begin(), c.availableRates.end(), rate) == c.availableRates.end())
    c.availableRates.push_back(rate);
  std::sort(c.availableRates.begin(), c.availableRates.end());
  c.bufferFrameSize = std::clamp(graph.quantum, kMinBufferFrames, kMaxBufferFrames);
  if (input) {
    c.dataSources = {FourCC("imic")};
  } else {
    c.dataSources = {headphonesFor(node, card, route) ? FourCC("hdpn") : FourCC("ispk")};
  }
  c.dataSource = c.dataSources[0];
  out = std::move(c);
  return true;
}

}  // namespace PipeWireDevices

// One pw_stream to or from the device's node; lives between start() and stop().
struct PipeWireDevice::Stream {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Borrowed from the caller of start(); it has to outlive the stream, since process() uses it
  // without a check.
  DeviceIOThread* cycles = nullptr;
  PipeWireDevice* owner = nullptr;
  UInt32 channels = 0;
  bool input = false;
  bool lost = false;  // loop thread

  // An error may be followed by a change to unconnected; lost latches so that the owner hears of
  // it once per stream. Nothing is destroyed here: that stays with stop().
  static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Stream*>(data);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    if (self->lost) return;
    self->lost = true;
    if (self->owner->streamLost) self->owner->streamLost();
  }

  // Once dequeued, a buffer goes back on every path, even with no data to handle, or the stream
  // would run out of buffers.
  static void process(void* data) {
    auto* self = static_cast<Stream*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const UInt32 stride = UInt32(sizeof(float)) * self->channels;
    if (d.data != nullptr && stride > 0) {
      if (self->input) {
        // The offset is limited first so that maxsize - offset can't wrap below zero. With maxsize
        // 8192, offset 0, size 4096 and two channels (stride 8), the cycle gets 512 frames.
        const UInt32 offset = std::min(d.chunk->offset, d.maxsize);
        const UInt32 frames = std::min(d.chunk->size, d.maxsize - offset) / stride;
        self->cycles->runExternalCycle(reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset),
                                       nullptr, frames);
      } else {
        UInt32 frames = d.maxsize / stride;
        // A request of 0 means no suggestion, so the whole buffer is filled. With room for 1024
        // stereo frames and 256 requested, 256 are written and the chunk size becomes 2048 bytes.
        if (b->requested > 0) frames = UInt32(std::min<uint64_t>(b->requested, frames));
        self->cycles->runExternalCycle(nullptr, static_cast<float*>(d.data), frames);
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = frames * stride;
      }
    }
    pw_stream_queue_buffer(self->stream, b);
  }
};

namespace {

// PipeWire keeps a pointer to this table rather than a copy, so it has static lifetime. Callbacks
// not set stay null and are skipped.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = &PipeWireDevice::Stream::process;
  e.state_changed = &PipeWireDevice::Stream::stateChanged;
  return e;
}();

}  // namespace

PipeWireDevice::PipeWireDevice(AudioServer& server, const PipeWireConnection& connection, SimulatedDeviceConfig c)
    : config(std::move(c)), server_(server), connection_(connection) {
  bufferFrames_.store(config.bufferFrameSize);
}

// The stream's callbacks hold a raw pointer to this device, so the stream has to end before the
// members go. The connection's loop must still exist here.
PipeWireDevice::~PipeWireDevice() { stop(); }

// The device has a single stream, so one direction gets its ID and the other kAudioObjectUnknown.
// The buffer size comes from bufferFrameSize() because config.bufferFrameSize keeps its initial
// value when a client sets a new one.
bool PipeWireDevice::value(AudioObjectID object, const AudioObjectPropertyAddress& a, PropertyValue& out,
                           OSStatus& status) {
  const AudioObjectID in = hasInput() ? streamIDs()[0] : kAudioObjectUnknown;
  const AudioObjectID outStream = hasInput() ? kAudioObjectUnknown : streamIDs()[0];
  if (object == id() && a.mSelector == kAudioDevicePropertyBufferFrameSize) {
    out = PropertyValue::of(bufferFrameSize());
    status = kAudioHardwareNoError;
    return true;
  }
  return hardwareDeviceValue(config, id(), in, outStream, object, a, out, status);
}

Boolean PipeWireDevice::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  PropertyValue v;
  OSStatus s;
  return value(object, a, v, s);
}

OSStatus PipeWireDevice::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& a, Boolean* out) {
  PropertyValue v;
  OSStatus s;
  if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
  // The rate is the graph's (or the node's own): clients only choose their buffer size.
  *out = object == id() && a.mSelector == kAudioDevicePropertyBufferFrameSize;
  return kAudioHardwareNoError;
}

OSStatus PipeWireDevice::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32,
                                             const void*, UInt32* out) {
  PropertyValue v;
  OSStatus s = kAudioHardwareNoError;
  if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
  *out = v.size();
  return s;
}

OSStatus PipeWireDevice::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32,
                                         const void*, UInt32* ioSize, void* out) {
  PropertyValue v;
  OSStatus s = kAudioHardwareNoError;
  if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
  if (s != kAudioHardwareNoError) return s;
  return v.copyOut(ioSize, out);
}

OSStatus PipeWireDevice::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32,
                                         const void*, UInt32 size, const void* data) {
  PropertyValue v;
  OSStatus s;
  if (!value(object, a, v, s)) return kAudioHardwareUnknownPropertyError;
  if (object != id()) return kAudioHardwareUnsupportedOperationError;
  // Less than half a hertz apart counts as the same rate: at 48000, asking for 48000.3 succeeds
  // and changes nothing, while 44100 is refused.
  if (a.mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
    // The device already runs at the rate asked for, or cannot be moved.
    return std::abs(*static_cast<const Float64*>(data) - config.nominalRate) < 0.5 ? kAudioHardwareNoError
                                                                                   : kAudioHardwareIllegalOperationError;
  }
  if (a.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnsupportedOperationError;
  if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  const UInt32 frames = *static_cast<const UInt32*>(data);
  if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return kAudioHardwareIllegalOperationError;
  // The exchange tells whether the value really changed, so setting the current size again
  // succeeds without a notification.
  if (bufferFrames_.exchange(frames) != frames) {
    AudioObjectPropertyAddress changed = propertyAddress(kAudioDevicePropertyBufferFrameSize);
    server_.propertiesChanged(id(), 1, &changed);
  }
  return kAudioHardwareNoError;
}

bool PipeWireDevice::uid(std::string& out) {
  out = config.uid;
  return true;
}

// Keeps a copy for start(), so the stream is opened with the very shape the caller was given. The
// maximum is the upper limit, not the current buffer size, which a client may still raise.
IOShape PipeWireDevice::ioShape() {
  IOShape shape;
  shape.sampleRate = config.nominalRate;
  shape.inputChannels = config.inputChannels;
  shape.outputChannels = config.outputChannels;
  shape.maxBufferFrames = kMaxBufferFrames;
  shape_ = shape;
  return shape;
}

// Replaces any stream still running. On failure it returns false with stream_ empty and the loop
// unlocked, so each early return has to unlock first.
bool PipeWireDevice::start(DeviceIOThread& cycles) {
  stop();
  pw_thread_loop_lock(connection_.loop);
  // Checked under the loop lock, through a reference to the shared connection, so it sees the core
  // as it is now.
  if (connection_.core == nullptr) {
    pw_thread_loop_unlock(connection_.loop);
    return false;
  }
  auto s = std::make_unique<Stream>();
  s->cycles = &cycles;
  s->owner = this;
  s->input = hasInput();
  s->channels = s->input ? shape_.inputChannels : shape_.outputChannels;
  const UInt32 rate = UInt32(shape_.sampleRate);
  // Frames over rate, for example "512/48000" for a 512-frame buffer.
  const std::string latency = std::to_string(bufferFrameSize()) + "/" + std::to_string(rate);
  // An explicit target, and no moving elsewhere when it goes: a stream that
  // followed the default source could end up reading our own published one.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, s->input ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
      "Communication", PW_KEY_TARGET_OBJECT, config.uid.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_NAME, s->input ? "ombrelin.capture" : "ombrelin.playback",
      nullptr);
  // Takes ownership of props even when it fails, so they are not freed here.
  s->stream = pw_stream_new(connection_.core, s->input ? "Ombrelin capture" : "Ombrelin playback", props);
  if (s->stream == nullptr) {
    pw_thread_loop_unlock(connection_.loop);
    return false;
  }
  // The callbacks get the heap address of the Stream, which stays the same when the unique_ptr
  // moves into stream_ below.
  pw_stream_add_listener(s->stream, &s->listener, &kStreamEvents, s.get());
  // The format built below lives in this array, so it has to last until pw_stream_connect()
  // returns.
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  // Interleaved floats, which is what the stride in process() assumes.
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = s->channels;
  if (s->channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (s->channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // MAP_BUFFERS gives process() a usable data pointer, and RT_PROCESS has it called on the data
  // thread. PW_ID_ANY leaves the choice of node to the target property.
  const int rc = pw_stream_connect(
      s->stream, s->input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  if (rc < 0) {
    pw_stream_destroy(s->stream);
    pw_thread_loop_unlock(connection_.loop);
    return false;
  }
  stream_ = std::move(s);
  pw_thread_loop_unlock(connection_.loop);
  return true;
}

// Does nothing without a stream, so it can be called repeatedly.
void PipeWireDevice::stop() {
  if (!stream_) return;
  pw_thread_loop_lock(connection_.loop);
  // Our own end is no loss. Destroying a stream waits for its data thread: no
  // process call follows.
  spa_hook_remove(&stream_->listener);
  pw_stream_destroy(stream_->stream);
  pw_thread_loop_unlock(connection_.loop);
  stream_.reset();
}

}  // namespace hal
