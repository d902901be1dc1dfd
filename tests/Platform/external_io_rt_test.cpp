// Devices whose IO is driven from outside the server (as a PipeWire stream's
// process callback drives it): a driver thread hands the server periods of
// its own size, the clients run in cycles of at most the buffer size they
// asked for, with flush-to-zero set and without allocating, and no client
// runs once its IO has stopped even while the driver keeps calling.
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <thread>

#include "AllocationCounter.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/DeviceIOThread.h"
#include "HalTestSupport.h"

using namespace hal_test;

namespace {

constexpr UInt32 kPeriod = 1000;  // the driver's own period, as odd as a graph's quantum can be

// A one-channel input whose driver is a thread of the test, feeding a ramp.
class DrivenInput final : public hal::ServerDevice, public hal::ExternalIODriver {
 public:
  DrivenInput() { bufferFrames_.store(256); }
  ~DrivenInput() override { halt(); }
  // Ends the driver's thread; the server's cycle object must outlive it.
  void halt() {
    quit_.store(true);
    if (driver_.joinable()) driver_.join();
  }

  Boolean hasProperty(AudioObjectID, const AudioObjectPropertyAddress& a) override {
    return a.mSelector == kAudioDevicePropertyBufferFrameSize;
  }
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean* out) override {
    *out = true;
    return kAudioHardwareNoError;
  }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                               UInt32* out) override {
    *out = sizeof(UInt32);
    return kAudioHardwareNoError;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress& a, UInt32, const void*, UInt32* ioSize,
                           void* out) override {
    if (a.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnknownPropertyError;
    *static_cast<UInt32*>(out) = bufferFrameSize();
    *ioSize = sizeof(UInt32);
    return kAudioHardwareNoError;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                           const void* data) override {
    bufferFrames_.store(*static_cast<const UInt32*>(data));
    return kAudioHardwareNoError;
  }
  bool uid(std::string& out) override {
    out = "driven-input";
    return true;
  }
  bool isHidden() override { return false; }
  bool canBeDefault(bool input) override { return input; }
  hal::IOShape ioShape() override {
    hal::IOShape s;
    s.sampleRate = 48000;
    s.inputChannels = 1;
    return s;
  }
  hal::ExternalIODriver* externalIO() override { return this; }
  OSStatus addClient(UInt32) override { return kAudioHardwareNoError; }
  void removeClient(UInt32) override {}
  OSStatus startIO(UInt32) override { return kAudioHardwareNoError; }
  void stopIO(UInt32) override {}
  bool clock(Float64&, UInt64&, UInt64&) override { return false; }
  void readInput(const hal::IOCycle&, float*) override {}
  void writeOutput(const hal::IOCycle&, const float*) override {}

  bool start(hal::DeviceIOThread& cycles) override {
    quit_.store(false);
    driver_ = std::thread([this, &cycles] {
      std::vector<float> period(kPeriod);
      float next = 0;
      while (!quit_.load()) {
        for (float& v : period) v = next++;
        {
          alloc_count::Scope scope;
          cycles.runExternalCycle(period.data(), nullptr, kPeriod);
          allocations_.fetch_add(scope.allocations());
        }
        periods_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    return true;
  }
  // A driver may call once more after being told to stop (a stream whose
  // teardown has not reached its thread yet): this one keeps calling.
  void stop() override { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

  int periods() const { return periods_.load(); }
  uint64_t allocations() const { return allocations_.load(); }

 private:
  std::thread driver_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> periods_{0};
  std::atomic<uint64_t> allocations_{0};
};

#if defined(__x86_64__)
bool flushingToZero() { return (_mm_getcsr() & 0x8040) == 0x8040; }
#else
bool flushingToZero() { return true; }
#endif

}  // namespace

TEST(ExternalIO, ClientsRunInCyclesOfTheirBufferSizeWithoutAllocatingAndNeverAfterStopping) {
  TemporaryFolder hal;
  useHalFolder(hal.path());
  auto device = std::make_shared<DrivenInput>();
  const AudioObjectID id = hal::AudioServer::shared().addDevice(device, 1, true);

  std::atomic<UInt32> largest{0}, smallest{0xFFFFFFFF};
  std::atomic<int> calls{0}, discontinuities{0}, withoutFlush{0}, onOtherThreads{0};
  std::atomic<float> expected{-1};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, id, nullptr,
                [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                    const AudioTimeStamp*) {
                  const UInt32 frames = in->mBuffers[0].mDataByteSize / sizeof(float);
                  const auto* samples = static_cast<const float*>(in->mBuffers[0].mData);
                  largest.store(std::max(largest.load(), frames));
                  smallest.store(std::min(smallest.load(), frames));
                  const float want = expected.load();
                  if (want >= 0 && samples[0] != want) discontinuities.fetch_add(1);
                  expected.store(samples[frames - 1] + 1);
                  if (!flushingToZero()) withoutFlush.fetch_add(1);
                  if (!hal::AudioServer::onIOThread()) onOtherThreads.fetch_add(1);
                  calls.fetch_add(1);
                }),
            kAudioHardwareNoError);
  ASSERT_EQ(AudioDeviceStart(id, proc), kAudioHardwareNoError);
  while (device->periods() < 200) sleepMs(1);
  ASSERT_EQ(AudioDeviceStop(id, proc), kAudioHardwareNoError);
  const int callsAtStop = calls.load();

  EXPECT_EQ(largest.load(), 256u) << "never more than the buffer size asked for";
  EXPECT_EQ(smallest.load(), kPeriod % 256) << "the period's remainder as its own cycle";
  EXPECT_EQ(discontinuities.load(), 0) << "every sample of every period, in order";
  EXPECT_EQ(withoutFlush.load(), 0);
  EXPECT_EQ(onOtherThreads.load(), 0) << "the driver's thread counts as an IO thread during a cycle";
  if (alloc_count::available()) {
    EXPECT_EQ(device->allocations(), 0u);
  }
  EXPECT_FALSE(flushingToZero()) << "the caller's own mode is left alone";

  ASSERT_TRUE(device->stopped());
  const int periodsAtStop = device->periods();
  while (device->periods() < periodsAtStop + 50) sleepMs(1);
  EXPECT_EQ(calls.load(), callsAtStop) << "the driver still calls; no client runs";
  AudioDeviceDestroyIOProcID(id, proc);
  device->halt();
  hal::AudioServer::shared().removeDevice(id);
}
