#include "CoreAudio/DeviceIOThread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "CoreAudio/HostTime.h"
#include "CoreAudio/IOCounters.h"
#include "Realtime/FloatingPointMode.h"

namespace hal {

namespace {

thread_local bool tOnIOThread = false;
std::atomic<bool> gRealtimeIOThreads{false};
// Below PipeWire's own data threads, which feed and drain ours.
constexpr int kRealtimePriority = 70;

// A cycle this late (in frames) is not caught up: the thread skips ahead.
constexpr double kMaxLateFrames = 16384;
// The thread looks at its stop flag at least this often while it waits.
constexpr UInt64 kMaxSleepNs = 2'000'000;

timespec toTimespec(UInt64 ns) {
  timespec t;
  t.tv_sec = time_t(ns / 1'000'000'000u);
  t.tv_nsec = long(ns % 1'000'000'000u);
  return t;
}

}  // namespace

bool isDeviceIOThread() { return tOnIOThread; }

void setRealtimeIOThreads(bool on) { gRealtimeIOThreads.store(on); }

UInt64 ServerClock::now() const {
  if (stepped.load(std::memory_order_relaxed)) return steppedNow.load(std::memory_order_acquire);
  UInt64 real = mach_absolute_time();
  double s = scale.load(std::memory_order_relaxed);
  if (s == 1.0) return real;
  UInt64 rb = realBase.load(std::memory_order_relaxed);
  return virtualBase.load(std::memory_order_relaxed) + UInt64(double(real - rb) * s);
}

UInt64 ServerClock::realFor(UInt64 hostTime) const {
  double s = scale.load(std::memory_order_relaxed);
  if (s == 1.0) return hostTime;
  UInt64 vb = virtualBase.load(std::memory_order_relaxed);
  UInt64 rb = realBase.load(std::memory_order_relaxed);
  if (hostTime <= vb) return rb;
  return rb + UInt64(double(hostTime - vb) / s);
}

DeviceIOThread::DeviceIOThread(std::shared_ptr<ServerDevice> device, const ServerClock& clock)
    : device_(std::move(device)), clock_(clock), clients_(new ClientList) {}

DeviceIOThread::~DeviceIOThread() {
  stop();
  delete clients_.load();
}

void DeviceIOThread::start() {
  if (running()) return;
  shape_ = device_->ioShape();
  shape_.maxBufferFrames = std::max<UInt32>(shape_.maxBufferFrames, 1);
  input_.assign(size_t(shape_.maxBufferFrames) * shape_.inputChannels, 0.0f);
  mix_.assign(size_t(shape_.maxBufferFrames) * shape_.outputChannels, 0.0f);
  scratch_.assign(mix_.size(), 0.0f);
  quit_.store(false);
  sleepsUntil_.store(0);
  if (ExternalIODriver* driver = device_->externalIO()) {
    externalSample_ = 0;
    externalCounter_ = 0;
    externalActive_.store(true);
    external_ = driver->start(*this);
    if (!external_) externalActive_.store(false);
    return;
  }
  thread_ = std::thread([this] { run(); });
  if (gRealtimeIOThreads.load()) {
    sched_param p{};
    p.sched_priority = kRealtimePriority;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p);  // refused: stays as it is
  }
}

void DeviceIOThread::stop() {
  if (!running()) return;
  if (external_) {
    // The driver may be inside a cycle: no client runs once it has ended.
    externalActive_.store(false);
    UInt64 seen = sequence_.load();
    if (seen & 1u)
      while (sequence_.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
    device_->externalIO()->stop();
    external_ = false;
    return;
  }
  quit_.store(true);
  if (clock_.stepped.load()) {  // wake it from its wait for the next step
    clock_.step.fetch_add(1);
    clock_.step.notify_all();
  }
  thread_.join();
}

void DeviceIOThread::setClients(std::vector<IOClient*> started) {
  auto* fresh = new ClientList{std::move(started)};
  ClientList* old = clients_.exchange(fresh);
  // A cycle that began before the exchange may still hold the old list.
  if (running() && !tOnIOThread) {
    UInt64 seen = sequence_.load();
    if (seen & 1u)
      while (sequence_.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  delete old;
}

bool DeviceIOThread::sleepUntil(UInt64 hostTime) {
  if (clock_.stepped.load(std::memory_order_relaxed)) return waitForStep(hostTime);
  UInt64 target = clock_.realFor(hostTime);
  for (;;) {
    if (quit_.load(std::memory_order_relaxed)) return false;
    UInt64 now = mach_absolute_time();
    if (now >= target) return true;
    timespec t = toTimespec(std::min(target, now + kMaxSleepNs));
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
  }
}

// The test moves the clock only once every thread has settled, so the
// cycles run in time order however late the machine lets a thread run.
bool DeviceIOThread::waitForStep(UInt64 hostTime) {
  for (;;) {
    const uint32_t seen = clock_.step.load(std::memory_order_acquire);
    if (quit_.load(std::memory_order_relaxed)) break;
    if (clock_.now() >= hostTime) {
      sleepsUntil_.store(0, std::memory_order_relaxed);
      return true;
    }
    if (sleepsUntil_.exchange(hostTime, std::memory_order_release) != hostTime) {
      clock_.settled.fetch_add(1, std::memory_order_release);
      clock_.settled.notify_all();
    }
    clock_.step.wait(seen, std::memory_order_acquire);
  }
  sleepsUntil_.store(0, std::memory_order_relaxed);
  return false;
}

bool DeviceIOThread::settledAt(UInt64 now) const {
  if (!thread_.joinable()) return true;
  return sleepsUntil_.load(std::memory_order_acquire) > now;
}

UInt64 DeviceIOThread::sleepsUntil() const {
  const UInt64 at = thread_.joinable() ? sleepsUntil_.load(std::memory_order_acquire) : 0;
  return at == 0 ? UINT64_MAX : at;
}

void DeviceIOThread::run() {
  tOnIOThread = true;
  // Clients' blocks run their signal processing here: decaying tails must not
  // fall into subnormal arithmetic.
  realtime::flushDenormalsOnThisThread();
  const UInt32 inCh = shape_.inputChannels;
  const UInt32 outCh = shape_.outputChannels;
  const Float64 ticksPerFrame = shape_.sampleRate > 0 ? 1e9 / shape_.sampleRate : 1e9 / 48000.0;

  Float64 zeroSample = 0;
  UInt64 zeroHost = clock_.now();
  UInt64 seed = 0;
  device_->clock(zeroSample, zeroHost, seed);
  auto sampleAt = [&](UInt64 host) {
    return zeroSample + (Float64(host) - Float64(zeroHost)) / ticksPerFrame;
  };
  auto hostAt = [&](Float64 sample) { return UInt64(Float64(zeroHost) + (sample - zeroSample) * ticksPerFrame); };

  Float64 cycleStart = std::floor(sampleAt(clock_.now()));
  UInt64 counter = 0;

  while (!quit_.load(std::memory_order_relaxed)) {
    const UInt32 frames = std::clamp<UInt32>(device_->bufferFrameSize(), 1, shape_.maxBufferFrames);
    Float64 wake = cycleStart + frames;
    // A clock that jumped back (re-anchored under the same seed) would have
    // the thread wait for a far-off time: start over at the present.
    if (wake - sampleAt(clock_.now()) > kMaxLateFrames) {
      cycleStart = std::floor(sampleAt(clock_.now()));
      wake = cycleStart + frames;
    }
    if (!sleepUntil(hostAt(wake))) break;

    Float64 s;
    UInt64 h, newSeed;
    if (device_->clock(s, h, newSeed)) {
      zeroSample = s;
      zeroHost = h;
      if (newSeed != seed) {  // the device's clock was reset: start over on it
        seed = newSeed;
        cycleStart = std::floor(sampleAt(clock_.now())) - frames;
        wake = cycleStart + frames;
      }
    }
    Float64 nowSample = sampleAt(clock_.now());
    if (nowSample - wake > kMaxLateFrames) {
      const Float64 resume = std::floor(nowSample) - frames;
      ioCounters().skipAhead(UInt64(std::max<Float64>(resume - cycleStart, 0)));
      cycleStart = resume;
      wake = cycleStart + frames;
    }

    IOCycle cycle;
    cycle.counter = counter++;
    cycle.frames = frames;
    cycle.hostTicksPerFrame = ticksPerFrame;
    cycle.now = ioTimeStamp(wake, hostAt(wake));
    Float64 inTime = cycleStart - shape_.inputSafetyOffset;
    Float64 outTime = wake + frames + shape_.outputSafetyOffset +
                      clock_.extraOutputLead.load(std::memory_order_relaxed);
    cycle.inputTime = ioTimeStamp(inTime, hostAt(inTime));
    cycle.outputTime = ioTimeStamp(outTime, hostAt(outTime));

    sequence_.fetch_add(1);  // odd: a cycle runs
    const ClientList* list = clients_.load();
    if (inCh > 0) device_->readInput(cycle, input_.data());
    runClients(*list, cycle);
    if (outCh > 0) {
      device_->writeOutput(cycle, mix_.data());
      // Output for a time already gone: whoever reads the device may have
      // read there first and heard nothing.
      const Float64 late = sampleAt(clock_.now()) - outTime;
      if (late > 0) ioCounters().lateCycle(UInt64(std::ceil(late)));
    }
    sequence_.fetch_add(1);  // even: between cycles
    cycleStart = wake;
  }
  tOnIOThread = false;
}

void DeviceIOThread::runClients(const ClientList& list, IOCycle& cycle) {
  const UInt32 inCh = shape_.inputChannels;
  const UInt32 outCh = shape_.outputChannels;
  const UInt32 frames = cycle.frames;
  AudioBufferList inList{};
  AudioBufferList outList{};
  AudioBufferList none{};
  none.mNumberBuffers = 0;
  if (outCh > 0) std::fill_n(mix_.data(), size_t(frames) * outCh, 0.0f);
  for (IOClient* client : list.clients) {
    inList.mNumberBuffers = inCh > 0 ? 1 : 0;
    inList.mBuffers[0] = {inCh, UInt32(frames * inCh * sizeof(float)), input_.data()};
    outList.mNumberBuffers = outCh > 0 ? 1 : 0;
    outList.mBuffers[0] = {outCh, UInt32(frames * outCh * sizeof(float)), scratch_.data()};
    if (outCh > 0) std::fill_n(scratch_.data(), size_t(frames) * outCh, 0.0f);
    client->block(&cycle.now, inCh > 0 ? &inList : &none, &cycle.inputTime, outCh > 0 ? &outList : &none,
                  &cycle.outputTime);
    for (size_t i = 0; outCh > 0 && i < size_t(frames) * outCh; ++i) mix_[i] += scratch_[i];
  }
}

void DeviceIOThread::runExternalCycle(const float* input, float* output, UInt32 frames) {
  const UInt32 inCh = shape_.inputChannels;
  const UInt32 outCh = shape_.outputChannels;
  sequence_.fetch_add(1);  // odd: a cycle runs
  if (!externalActive_.load()) {
    if (output != nullptr) std::fill_n(output, size_t(frames) * outCh, 0.0f);
    sequence_.fetch_add(1);
    return;
  }
  // The driver's thread is not ours: the IO rules hold for this call only.
  const bool wasIOThread = tOnIOThread;
  tOnIOThread = true;
  realtime::ScopedFlushDenormals flush;
  const ClientList* list = clients_.load();
  const Float64 rate = shape_.sampleRate > 0 ? shape_.sampleRate : 48000.0;
  const Float64 ticksPerFrame = 1e9 / rate;
  UInt32 done = 0;
  while (done < frames) {
    const UInt32 n = std::min(frames - done,
                              std::clamp<UInt32>(device_->bufferFrameSize(), 1, shape_.maxBufferFrames));
    const UInt64 host = clock_.now();
    IOCycle cycle;
    cycle.counter = externalCounter_++;
    cycle.frames = n;
    cycle.hostTicksPerFrame = ticksPerFrame;
    cycle.now = ioTimeStamp(externalSample_, host);
    cycle.inputTime = ioTimeStamp(externalSample_ - n, host - UInt64(n * ticksPerFrame));
    cycle.outputTime = ioTimeStamp(externalSample_ + n, host + UInt64(n * ticksPerFrame));
    if (inCh > 0) {
      if (input != nullptr)
        std::copy_n(input + size_t(done) * inCh, size_t(n) * inCh, input_.data());
      else
        std::fill_n(input_.data(), size_t(n) * inCh, 0.0f);
    }
    runClients(*list, cycle);
    if (outCh > 0 && output != nullptr) std::copy_n(mix_.data(), size_t(n) * outCh, output + size_t(done) * outCh);
    externalSample_ += n;
    done += n;
  }
  tOnIOThread = wasIOThread;
  sequence_.fetch_add(1);  // even: between cycles
}

}  // namespace hal
