/*
 * Plays a device's input into a one-channel float PipeWire stream. The constructor creates the
 * stream and hooks up callbacks that forward to the object; if that fails, the stream stays null,
 * which connected, nodeID and the destructor check. In process, the device's clock gives the
 * present, the cursor picks a read position behind it, and the device writes into the stream's
 * mapped buffer, or silence goes out when the clock has no answer.
 */
#include "CoreAudio/PipeWireSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cmath>

#include "CoreAudio/HostTime.h"
#include "CoreAudio/IOCounters.h"
#include "Realtime/FloatingPointMode.h"

namespace hal {

struct PipeWireSource::Hook {
  spa_hook listener{};
};

namespace {

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = [](void* data) { static_cast<PipeWireSource*>(data)->process(); };
  e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
    static_cast<PipeWireSource*>(data)->stateChanged(int(state));
  };
  return e;
}();

}  // namespace

Float64 FeedCursor::next(Float64 present, UInt32 frames, UInt64 seed) {
  const Float64 start = std::floor(present) - frames - kReadMargin;
  // With present 10000.7 and 256 frames, start is 10000 - 256 - 64 = 9680. A position from 2048
  // below start to 192 above it is kept, the upper end letting a read finish 128 frames past the
  // present.
  if (!synced_ || seed != seed_ || position_ < start - kMaxLag || position_ > start + kReadMargin + kMaxLead) {
    if (synced_) {
      ++resyncs_;
      ioCounters().feedResync(UInt64(std::fabs(start - position_)));
    }
    position_ = start;
    seed_ = seed;
    synced_ = true;
  }
  // Advancing by frames, not by the clock, makes successive reads join without gaps or overlaps
  // until the next resync.
  const Float64 at = position_;
  position_ += frames;
  return at;
}

PipeWireSource::PipeWireSource(pw_core* core, std::shared_ptr<ServerDevice> device, std::string uid, std::string name,
                               Float64 rate, std::function<void()> changed)
    : device_(std::move(device)), uid_(std::move(uid)), rate_(rate), changed_(std::move(changed)),
      hook_(std::make_unique<Hook>()) {
  const std::string latency = "256/" + std::to_string(UInt32(rate_));
  const std::string nodeName = feedName(uid_);
  const std::string description = name + " feed";
  // Never linked by the session manager: the backend links it to the node,
  // and only to that node.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS, "Stream/Output/Audio",
      PW_KEY_NODE_NAME, nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_NODE_AUTOCONNECT,
      "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
  stream_ = pw_stream_new(core, description.c_str(), props);
  if (stream_ == nullptr) return;
  // The callbacks get this as their data, so the object must stay at its address while the
  // listener is attached.
  pw_stream_add_listener(stream_, &hook_->listener, &kEvents, this);
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = UInt32(rate_);
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1) < 0) {
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
}

PipeWireSource::~PipeWireSource() {
  if (stream_ == nullptr) return;
  // Removed first, so state changes raised while the stream is torn down no longer reach this
  // object.
  spa_hook_remove(&hook_->listener);
  pw_stream_destroy(stream_);
}

uint32_t PipeWireSource::nodeID() const {
  return stream_ != nullptr ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
}

void PipeWireSource::stateChanged(int state) {
  // The session manager or the daemon may destroy a client's stream node (or
  // it fails): it does not come back by itself.
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) failed_ = true;
  if (changed_) changed_();
}

void PipeWireSource::process() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  // A dequeued buffer goes back to the queue even when nothing can be written to it.
  if (d.data == nullptr) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  realtime::ScopedFlushDenormals flush;
  // The capacity is in bytes: 8192 hold 2048 floats, and a request for 256 then lowers the count
  // to 256.
  UInt32 frames = d.maxsize / sizeof(float);
  if (b->requested > 0) frames = UInt32(std::min<uint64_t>(b->requested, frames));
  frames = std::min(frames, kMaxBufferFrames);
  auto* out = static_cast<float*>(d.data);

  Float64 zeroSample = 0;
  UInt64 zeroHost = 0, seed = 0;
  const UInt64 now = mach_absolute_time();
  const Float64 ticksPerFrame = 1e9 / rate_;
  if (device_->clock(zeroSample, zeroHost, seed)) {
    // Extrapolates from the device's last time stamp, with ticks taken as nanoseconds: at 48 kHz,
    // 1000000 ticks later is 48 frames further on.
    const Float64 present = zeroSample + (Float64(now) - Float64(zeroHost)) / ticksPerFrame;
    const Float64 readPosition = cursor_.next(present, frames, seed);
    IOCycle cycle;
    cycle.counter = counter_++;
    cycle.frames = frames;
    cycle.hostTicksPerFrame = ticksPerFrame;
    cycle.now = ioTimeStamp(present, now);
    // The same relation reversed; the read position may lie before zeroSample, so the sum is done
    // in floating point before the conversion to unsigned.
    cycle.inputTime = ioTimeStamp(readPosition, UInt64(Float64(zeroHost) + (readPosition - zeroSample) * ticksPerFrame));
    cycle.outputTime = cycle.now;
    device_->readInput(cycle, out);
  } else {
    std::fill_n(out, frames, 0.0f);
  }
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(float);
  d.chunk->size = frames * sizeof(float);
  pw_stream_queue_buffer(stream_, b);
}

}  // namespace hal
