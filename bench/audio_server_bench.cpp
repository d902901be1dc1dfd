// Prints figures of the in-process audio server with the built plug-in:
// property-call cost, IO thread wake-up lateness, and the time a sample takes
// from a client playing into the Feed to a client recording from the
// Microphone. Usage: audio_server_bench [path/to/OmbrelinMic.driver]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/HostTime.h"
#include "CoreFoundation/CFString.h"

namespace fs = std::filesystem;

namespace {

AudioObjectID deviceForUID(const char* uid) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, uid, kCFStringEncodingUTF8);
  AudioObjectPropertyAddress a = {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID id = 0;
  UInt32 size = sizeof(id);
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(s), &s, &size, &id);
  CFRelease(s);
  return id;
}

void percentiles(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  std::printf("%-44s median %8.3f  p99 %8.3f  max %8.3f %s (n=%zu)\n", what, at(0.5), at(0.99), v.back(), unit,
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bundle = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                                       "OmbrelinMic.driver";
  fs::path folder = fs::temp_directory_path() / ("audio-server-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::create_directory_symlink(fs::absolute(bundle), folder / "OmbrelinMic.driver");
  setenv("OMBRELIN_HAL_PLUGIN_DIR", folder.c_str(), 1);

  AudioObjectID mic = deviceForUID("LumbrovaskelinMic_UID"), feed = deviceForUID("LumbrovaskelinFeed_UID");
  if (mic == 0 || feed == 0) {
    std::fprintf(stderr, "the plug-in did not load from %s\n", bundle.c_str());
    fs::remove_all(folder);
    return 1;
  }

  // Property calls through the server into the plug-in.
  {
    AudioObjectPropertyAddress nsrt = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    const int n = 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      Float64 rate;
      UInt32 size = sizeof(rate);
      AudioObjectGetPropertyData(mic, &nsrt, 0, nullptr, &size, &rate);
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    std::printf("%-44s %8.1f ns\n", "nominal rate read (server + plug-in)", ns);
  }

  // Feed player stamps each buffer with the wall time it was handed over;
  // the Microphone recorder looks the sample times up when it gets them.
  const size_t kSlots = 1 << 16;
  std::vector<std::atomic<UInt64>> playedAt(kSlots);
  std::vector<double> lateness, loopMs;
  lateness.reserve(1 << 16);
  loopMs.reserve(1 << 16);
  std::atomic<bool> collect{true};
  AudioDeviceIOProcID player = nullptr, recorder = nullptr;
  AudioDeviceCreateIOProcIDWithBlock(&player, feed, nullptr,
                                     [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                         AudioBufferList* out, const AudioTimeStamp* outTime) {
                                       UInt64 now = mach_absolute_time();
                                       UInt32 frames = out->mBuffers[0].mDataByteSize / sizeof(float);
                                       for (UInt32 i = 0; i < frames; ++i)
                                         playedAt[UInt64(outTime->mSampleTime + i) % kSlots].store(now);
                                     });
  AudioDeviceCreateIOProcIDWithBlock(&recorder, mic, nullptr,
                                     [&](const AudioTimeStamp* inNow, const AudioBufferList* in,
                                         const AudioTimeStamp* inTime, AudioBufferList*, const AudioTimeStamp*) {
                                       if (!collect.load()) return;
                                       UInt64 now = mach_absolute_time();
                                       if (lateness.size() < lateness.capacity())
                                         lateness.push_back(double(now - inNow->mHostTime) / 1e6);
                                       UInt64 played = playedAt[UInt64(inTime->mSampleTime) % kSlots].load();
                                       if (played != 0 && loopMs.size() < loopMs.capacity())
                                         loopMs.push_back(double(now - played) / 1e6);
                                       (void)in;
                                     });
  AudioDeviceStart(feed, player);
  AudioDeviceStart(mic, recorder);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  collect.store(false);
  AudioDeviceStop(mic, recorder);
  AudioDeviceStop(feed, player);
  AudioDeviceDestroyIOProcID(mic, recorder);
  AudioDeviceDestroyIOProcID(feed, player);

  std::printf("buffer 512 frames at 48 kHz, 5 s of real time\n");
  percentiles("Microphone IO wake-up after its deadline", lateness, "ms");
  percentiles("Feed client -> Microphone client, first sample", loopMs, "ms");
  fs::remove_all(folder);
  return 0;
}
