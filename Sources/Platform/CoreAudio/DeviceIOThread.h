#pragma once
// One device's IO thread: wakes once per buffer on CLOCK_MONOTONIC, follows
// the device's clock for the cycle's sample times, has the device read its
// input, runs every started client's IO block and hands the mixed output
// back to the device. After start() the thread neither allocates nor locks.
// It runs with flush-to-zero and denormals-are-zero set.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/ServerDevice.h"

namespace hal {

// The server's host time: mach_absolute_time(), the clock plug-ins stamp
// their zero time stamps with, optionally running faster for tests, or
// stepped: standing at `steppedNow` until a test moves it. Mode and bases
// change only while no IO thread runs.
struct ServerClock {
  std::atomic<double> scale{1.0};
  std::atomic<UInt64> realBase{0};
  std::atomic<UInt64> virtualBase{0};
  std::atomic<UInt32> extraOutputLead{0};
  std::atomic<bool> stepped{false};
  std::atomic<UInt64> steppedNow{0};
  // Stepped clock only, for waiting on: `step` counts the clock's moves (and
  // stop requests), `settled` the times an IO thread went back to sleep.
  mutable std::atomic<uint32_t> step{0};
  mutable std::atomic<uint32_t> settled{0};

  UInt64 now() const;
  UInt64 realFor(UInt64 hostTime) const;
};

struct IOClient {
  UInt32 clientID = 0;
  AudioDeviceIOBlock block;
  bool started = false;
};

// True on any device IO thread.
bool isDeviceIOThread();

// Whether IO threads started from now on ask for real-time scheduling (best
// effort: where the system refuses, they run as before). The server asks for
// it when its devices are real, so that its IO keeps pace with theirs.
void setRealtimeIOThreads(bool on);

class DeviceIOThread {
 public:
  DeviceIOThread(std::shared_ptr<ServerDevice> device, const ServerClock& clock);
  ~DeviceIOThread();

  bool running() const { return thread_.joinable() || external_; }
  // Reads the device's shape, allocates the buffers and starts the thread.
  void start();
  // Returns once the thread has ended; no block runs after it.
  void stop();
  // Replaces the clients the thread runs. Returns once no cycle can still use
  // the previous list.
  void setClients(std::vector<IOClient*> started);

  // For external drivers, on their real-time thread: one period of the
  // driver's own size, run as cycles of at most the buffer size clients
  // asked for. `input` holds frames × input channels interleaved samples
  // (null: silence); `output` receives frames × output channels. Once stop()
  // has begun, the clients no longer run and the output is silence.
  void runExternalCycle(const float* input, float* output, UInt32 frames);

  // Stepped clock only: whether the thread has run every cycle due by host
  // time `now` and sleeps (true when no thread of ours runs), and the host
  // time it sleeps until (UINT64_MAX when none).
  bool settledAt(UInt64 now) const;
  UInt64 sleepsUntil() const;

 private:
  struct ClientList {
    std::vector<IOClient*> clients;
  };
  void run();
  // One cycle's clients: reads input_, leaves their mix in mix_.
  void runClients(const ClientList& list, IOCycle& cycle);
  bool sleepUntil(UInt64 hostTime);
  bool waitForStep(UInt64 hostTime);

  std::shared_ptr<ServerDevice> device_;
  const ServerClock& clock_;
  IOShape shape_;
  std::vector<float> input_, mix_, scratch_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  bool external_ = false;                  // started through the device's external driver
  std::atomic<bool> externalActive_{false};
  Float64 externalSample_ = 0;  // the driver thread's running sample time
  UInt64 externalCounter_ = 0;
  std::atomic<ClientList*> clients_{nullptr};
  std::atomic<UInt64> sequence_{0};  // odd while a cycle runs
  std::atomic<UInt64> sleepsUntil_{0};  // stepped clock: the wake it waits for; 0 while awake
};

}  // namespace hal
