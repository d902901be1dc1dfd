// The audio server's IO under concurrency: IO procs come and go while devices
// run, the server's own IO loop does not allocate once it runs, and IO blocks
// run with flush-to-zero set.
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cstdint>
#include <deque>
#include <random>

#include "AllocationCounter.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/SimulatedDevices.h"
#include "HalTestSupport.h"

using namespace hal_test;
namespace fs = std::filesystem;
namespace sim = hal::SimulatedDevices;

namespace {

class AudioServerRealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal_.path() / "OmbrelinMic.driver");
    useHalFolder(hal_.path());
    hal::AudioServer::shared().restart();
    hal::SimulatedDeviceConfig mic;
    mic.name = "Test Mic";
    mic.uid = "test-mic";
    mic.inputChannels = 2;
    mic.bufferFrameSize = 64;
    mic.source = hal::SampleSource::tone(300);
    hal::SimulatedDeviceConfig out;
    out.name = "Test Out";
    out.uid = "test-out";
    out.outputChannels = 2;
    out.bufferFrameSize = 128;
    out.record = true;
    out.recordSeconds = 2;
    sim::configure({mic, out});
    devices_ = {deviceForUID("test-mic"), deviceForUID("test-out"), deviceForUID("LumbrovaskelinMic_UID"),
                deviceForUID("LumbrovaskelinFeed_UID")};
    for (AudioObjectID d : devices_) ASSERT_NE(d, 0u);
  }

  TempFolder hal_;
  std::vector<AudioObjectID> devices_;
};

// The flush-to-zero bits of this thread's floating-point control register,
// read from the register itself.
#if defined(__x86_64__)
constexpr uint64_t kFlushToZeroBits = 0x8040;  // MXCSR FTZ | DAZ
uint64_t flushToZeroBits() { return _mm_getcsr() & kFlushToZeroBits; }
#elif defined(__aarch64__)
constexpr uint64_t kFlushToZeroBits = uint64_t{1} << 24;  // FPCR.FZ
uint64_t flushToZeroBits() {
  uint64_t fpcr;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr & kFlushToZeroBits;
}
#endif

// What one IO proc has seen; kept until the end of the test, so that a call
// after destruction is caught rather than crashing.
struct ProcRecord {
  std::atomic<bool> destroyed{false};
  std::atomic<int> calls{0};
  std::atomic<int> callsAfterDestroy{0};
};

TEST_F(AudioServerRealtimeTest, IOProcsComeAndGoWhileDevicesRunAndNeverRunAfterDestroy) {
  // Long-lived clients keep every device running throughout.
  std::vector<std::unique_ptr<Capture>> keepRunning;
  for (AudioObjectID d : devices_) {
    keepRunning.push_back(std::make_unique<Capture>(d, 1024));
    ASSERT_EQ(keepRunning.back()->start(), kAudioHardwareNoError);
  }

  std::mutex recordsLock;
  std::deque<ProcRecord> records;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  constexpr int kRoundsEach = 150;
  auto churn = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRoundsEach; ++round) {
      AudioObjectID device = devices_[random() % devices_.size()];
      ProcRecord* r;
      {
        std::lock_guard<std::mutex> l(recordsLock);
        r = &records.emplace_back();
      }
      AudioDeviceIOProcID proc = nullptr;
      ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                    &proc, device, nullptr,
                    [r](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                        const AudioTimeStamp*) {
                      if (r->destroyed.load()) r->callsAfterDestroy.fetch_add(1);
                      r->calls.fetch_add(1);
                      for (UInt32 i = 0; i < out->mNumberBuffers; ++i)
                        std::fill_n(static_cast<float*>(out->mBuffers[i].mData),
                                    out->mBuffers[i].mDataByteSize / sizeof(float), 0.01f);
                    }),
                kAudioHardwareNoError);
      for (int k = int(random() % 3); k >= 0; --k) {
        ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
        // A started proc on a running device runs, however late: wait for it
        // once, then go on at random points of its cycles.
        for (int waited = 0; r->calls.load() == 0 && waited < 20000; ++waited)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        if (random() % 2) {
          ASSERT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
        }
      }
      ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
      r->destroyed.store(true);
      rounds.fetch_add(1);
    }
  };
  // Meanwhile another thread changes buffer sizes and reads and listens.
  auto fiddle = [&] {
    std::mt19937 random(7);
    AudioObjectPropertyAddress fsiz = propertyAddress(kAudioDevicePropertyBufferFrameSize);
    while (!stop.load()) {
      AudioObjectID device = devices_[random() % devices_.size()];
      UInt32 frames = 32u << (random() % 5);
      AudioObjectSetPropertyData(device, &fsiz, 0, nullptr, sizeof(frames), &frames);
      readUInt32(device, kAudioDevicePropertyDeviceIsRunningSomewhere);
      Listening listening(device, propertyAddress(kAudioDevicePropertyBufferFrameSize), nullptr,
                          [](UInt32, const AudioObjectPropertyAddress*) {});
      sim::takeRecorded("test-out");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };

  std::vector<std::thread> churners;
  for (unsigned i = 0; i < 3; ++i) churners.emplace_back(churn, 100 + i);
  std::thread fiddler(fiddle);
  for (auto& t : churners) t.join();
  stop.store(true);
  fiddler.join();
  sleepMs(20);  // a stray call would land now

  int called = 0, afterDestroy = 0;
  for (const ProcRecord& r : records) {
    called += r.calls.load() > 0 ? 1 : 0;
    afterDestroy += r.callsAfterDestroy.load();
  }
  EXPECT_EQ(afterDestroy, 0);
  EXPECT_EQ(rounds.load(), 3 * kRoundsEach);
  EXPECT_EQ(called, rounds.load()) << "every churned proc really ran";
  // Sample times skip ahead only where the machine held an IO thread back.
  for (auto& c : keepRunning) EXPECT_EQ(c->gaps(), 0) << "long-lived clients ran on undisturbed";
}

TEST_F(AudioServerRealtimeTest, ServerIOLoopDoesNotAllocateOnceRunning) {
  SKIP_WITHOUT_ALLOCATION_COUNTER();
  std::vector<std::unique_ptr<Capture>> clients;
  for (AudioObjectID d : devices_) {
    clients.push_back(std::make_unique<Capture>(d, 1 << 20));
    ASSERT_EQ(clients.back()->start(), kAudioHardwareNoError);
  }
  for (auto& c : clients) {
    int seen = c->cycles();
    while (c->cycles() < seen + 4) sleepMs(1);
  }
  std::vector<int> before;
  for (auto& c : clients) before.push_back(c->cycles());
  uint64_t allocations;
  {
    alloc_count::Scope counting;
    // Every device runs a few dozen cycles, however long the machine takes.
    for (int waited = 0; waited < 20000; ++waited) {
      bool all = true;
      for (size_t i = 0; i < clients.size(); ++i) all = all && clients[i]->cycles() >= before[i] + 40;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    allocations = counting.allocations();
  }
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_GE(clients[i]->cycles(), before[i] + 40);
  EXPECT_EQ(allocations, 0u);
}

TEST_F(AudioServerRealtimeTest, IOBlocksRunWithFlushToZeroOnEveryDevice) {
#if defined(__x86_64__) || defined(__aarch64__)
  // IO threads start from this thread; without flushing here, the bits seen
  // inside a block are the IO thread's own doing.
  ASSERT_EQ(flushToZeroBits(), 0u);
  for (AudioObjectID device : devices_) {
    SCOPED_TRACE(device);
    std::atomic<uint64_t> seen{~uint64_t{0}};
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                                 [&](const AudioTimeStamp*, const AudioBufferList*,
                                                     const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
                                                   seen.store(flushToZeroBits());
                                                 }),
              kAudioHardwareNoError);
    ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
    for (int waited = 0; seen.load() == ~uint64_t{0} && waited < 5000; ++waited) sleepMs(1);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
    EXPECT_EQ(seen.load(), kFlushToZeroBits);
  }
  EXPECT_EQ(flushToZeroBits(), 0u) << "the caller's own mode is left alone";
#else
  GTEST_SKIP() << "no flush-to-zero control on this processor";
#endif
}

TEST_F(AudioServerRealtimeTest, StopAndDestroyReturnOnlyOnceARunningBlockHasFinished) {
  // Another client keeps each device's IO thread running throughout, so the
  // calls must wait for the cycle rather than for the thread to end.
  Capture other0(devices_[0], 1 << 20), other2(devices_[2], 1 << 20);
  ASSERT_EQ(other0.start(), kAudioHardwareNoError);
  ASSERT_EQ(other2.start(), kAudioHardwareNoError);
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    for (AudioObjectID device : {devices_[0], devices_[2]}) {
      std::atomic<bool> inside{false};
      std::atomic<int> entered{0};
      AudioDeviceIOProcID proc = nullptr;
      ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                                   [&](const AudioTimeStamp*, const AudioBufferList*,
                                                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
                                                     entered.fetch_add(1);
                                                     inside.store(true);
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                     inside.store(false);
                                                   }),
                kAudioHardwareNoError);
      ASSERT_EQ(AudioDeviceStart(device, proc), kAudioHardwareNoError);
      while (!inside.load()) std::this_thread::yield();  // caught in the middle of a cycle
      if (destroy) {
        ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
      } else {
        ASSERT_EQ(AudioDeviceStop(device, proc), kAudioHardwareNoError);
      }
      EXPECT_FALSE(inside.load());
      int count = entered.load();
      sleepMs(60);
      EXPECT_EQ(entered.load(), count);
      if (!destroy) {
        ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), kAudioHardwareNoError);
      }
    }
  }
}

}  // namespace
