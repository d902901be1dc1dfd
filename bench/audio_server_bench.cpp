// Prints figures of the in-process audio server with the built plug-in:
// property-call cost, IO thread wake-up lateness, the time a sample takes
// from a client playing into the Feed to a client recording from the
// Microphone, and a minute of that loop at twice real time: the samples a
// busy machine costs it. Usage: audio_server_bench [path/to/OmbrelinMic.driver]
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
  // Starts at 0, so a lookup that writes nothing returns 0, which main takes as a missing device.
  // The qualifier passed below is the CFString reference itself, hence the size of a pointer and
  // not of the text.
  AudioObjectID id = 0;
  UInt32 size = sizeof(id);
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(s), &s, &size, &id);
  CFRelease(s);
  return id;
}

// The vector comes by value because sorting reorders it. An empty one prints nothing, which also
// keeps v.back() and the size minus one valid.
void percentiles(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // Nearest-rank pick without interpolation: with 200 values the median is v[100] and p99 is
  // v[198]. The clamp to the last index covers a p of 1.
  auto at = [&](double p) { return v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  std::printf("%-44s median %8.3f  p99 %8.3f  max %8.3f %s (n=%zu)\n", what, at(0.5), at(0.99), v.back(), unit,
              v.size());
}

// A sample value for every sample time, so that any loss or shift shows.
float pattern(Float64 sampleTime) {
  uint64_t t = uint64_t(sampleTime);
  // Keeps 16 bits of the product, so the result is a multiple of 1/65536 from -0.5 to just under
  // 0.5. A float holds such values exactly, which lets the soak compare with !=. Sample time 0
  // gives -0.5, and 1 gives 0x3779 / 65536 - 0.5, about -0.283. The sequence repeats after 2^24
  // samples, about 349 s, far longer than the minute recorded.
  return float(((t * 2654435761u) >> 8) & 0xFFFF) / 65536.0f - 0.5f;
}

// A minute of audio from a Feed player to a Microphone recorder on wall-clock
// IO threads, the server's clock at twice real time and an output lead of
// half the plug-in's ring: what the test of the loop proves on the stepped
// clock, here at the machine's mercy. Reports, never fails.
void realTimeSoak(AudioObjectID mic, AudioObjectID feed) {
  constexpr double kScale = 2.0;
  constexpr UInt32 kLead = 8192;
  constexpr size_t kMinute = 60 * 48000;
  if (!hal::AudioServer::shared().setTestClock(kScale, kLead)) {
    std::printf("soak: the test clock could not be set\n");
    return;
  }
  // Allocated in full before the IO starts, so the recorder's block only copies. The block
  // publishes its progress through filled, with a release store that pairs with the acquire load
  // in the wait loop below.
  std::vector<float> recorded(kMinute);
  std::atomic<size_t> filled{0};
  std::atomic<Float64> firstPlayed{-1}, firstRecorded{-1};
  std::atomic<int> playerGaps{0}, recorderGaps{0}, lateCycles{0}, cycles{0};
  Float64 nextPlayed = -1, nextRecorded = -1;  // each on its own IO thread
  AudioDeviceIOProcID player = nullptr, recorder = nullptr;
  AudioDeviceCreateIOProcIDWithBlock(&player, feed, nullptr,
                                     [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                         AudioBufferList* out, const AudioTimeStamp* outTime) {
                                       auto* s = static_cast<float*>(out->mBuffers[0].mData);
                                       const UInt32 frames = out->mBuffers[0].mDataByteSize / sizeof(float);
                                       // nextPlayed is below zero only in the first cycle, so this
                                       // keeps the sample time at which the pattern begins. Later
                                       // cycles must start where the one before ended; any other
                                       // start counts as a gap.
                                       if (nextPlayed < 0) firstPlayed.store(outTime->mSampleTime);
                                       if (nextPlayed >= 0 && outTime->mSampleTime != nextPlayed) playerGaps++;
                                       for (UInt32 i = 0; i < frames; ++i) s[i] = pattern(outTime->mSampleTime + i);
                                       nextPlayed = outTime->mSampleTime + frames;
                                     });
  AudioDeviceCreateIOProcIDWithBlock(
      &recorder, mic, nullptr,
      [&](const AudioTimeStamp* inNow, const AudioBufferList* in, const AudioTimeStamp* inTime, AudioBufferList*,
          const AudioTimeStamp*) {
        const UInt32 frames = in->mBuffers[0].mDataByteSize / sizeof(float);
        // Later than a buffer past its deadline, in the server's host time.
        const double lateFrames =
            double(int64_t(hal::AudioServer::shared().hostTime() - inNow->mHostTime)) * 48000 / 1e9;
        if (lateFrames > frames) lateCycles++;
        cycles++;
        if (nextRecorded < 0) firstRecorded.store(inTime->mSampleTime);
        if (nextRecorded >= 0 && inTime->mSampleTime != nextRecorded) recorderGaps++;
        nextRecorded = inTime->mSampleTime + frames;
        const size_t at = filled.load(std::memory_order_relaxed);
        // Once the minute is full n is 0, so cycles that still arrive before the stop write
        // nothing, though they go on counting in cycles and the gap counters.
        const size_t n = std::min<size_t>(frames, kMinute - at);
        std::copy_n(static_cast<const float*>(in->mBuffers[0].mData), n, recorded.data() + at);
        filled.store(at + n, std::memory_order_release);
      });
  const auto began = std::chrono::steady_clock::now();
  // The player starts first and stops last, so that the recording has as little as possible from
  // times when nobody plays.
  AudioDeviceStart(feed, player);
  AudioDeviceStart(mic, recorder);
  // At twice real time the minute should fill in about 30 s. The limit ends the wait if the IO
  // stalls, and the report then covers the frames that did arrive.
  const auto giveUp = began + std::chrono::seconds(120);
  while (filled.load(std::memory_order_acquire) < kMinute && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AudioDeviceStop(mic, recorder);
  AudioDeviceStop(feed, player);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The blocks refer to locals of this function, so both have to be gone before it returns.
  AudioDeviceDestroyIOProcID(mic, recorder);
  AudioDeviceDestroyIOProcID(feed, player);
  // The server is shared by the whole process, so the clock goes back to normal speed and no lead.
  hal::AudioServer::shared().setTestClock(1.0, 0);

  const size_t got = filled.load();
  // Samples recorded before the player's first buffer hold no pattern and are left out of the
  // check. If the player did not run at all, firstPlayed is still -1 and the whole recording is
  // checked.
  const Float64 from = std::max(firstPlayed.load(), firstRecorded.load());
  size_t wrong = 0, firstWrong = 0;
  for (size_t i = 0; i < got; ++i) {
    // Takes the recording as contiguous from its first sample time. A gap on the recorder's side
    // therefore shifts what follows, and the samples behind it count as wrong as well, not just
    // the missing ones.
    const Float64 t = firstRecorded.load() + Float64(i);
    if (t >= from && recorded[i] != pattern(t) && wrong++ == 0) firstWrong = i;
  }
  std::printf("soak: %.1f s of audio at %.0fx real time in %.1f s, output lead +%u frames\n", double(got) / 48000,
              kScale, wall, kLead);
  std::printf("%-44s %8zu", "  wrong samples", wrong);
  if (wrong > 0) std::printf("  (first at frame %zu)", firstWrong);
  std::printf("\n%-44s %8d of %d\n", "  Microphone cycles a buffer late or more", lateCycles.load(), cycles.load());
  std::printf("%-44s %8d / %d\n", "  sample-time gaps, player / recorder", playerGaps.load(), recorderGaps.load());
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the bundle is looked for one level above the program's own folder:
  // /b/bench/audio_server_bench gives /b/OmbrelinMic.driver.
  fs::path bundle = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                                       "OmbrelinMic.driver";
  fs::path folder = fs::temp_directory_path() / ("audio-server-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  // A relative link target would be resolved from the temporary folder, not from the working
  // directory, so the path is made absolute first.
  fs::create_directory_symlink(fs::absolute(bundle), folder / "OmbrelinMic.driver");
  // Set ahead of deviceForUID, the first call here that goes to the audio server.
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
    // The clock is read once before and once after the whole loop, so its own cost is spread over
    // 200000 calls.
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    std::printf("%-44s %8.1f ns\n", "nominal rate read (server + plug-in)", ns);
  }

  // Feed player stamps each buffer with the wall time it was handed over;
  // the Microphone recorder looks the sample times up when it gets them.
  const size_t kSlots = 1 << 16;
  // One slot per sample time modulo 65536, about 1.37 s at 48 kHz. The trip from player to
  // recorder has to be shorter than that, or a newer stamp has replaced the one looked up. 0 marks
  // a slot not yet stamped.
  std::vector<std::atomic<UInt64>> playedAt(kSlots);
  std::vector<double> lateness, loopMs;
  // Reserved here and checked against the capacity in the block, so push_back does not allocate on
  // the IO thread. Five seconds of 512-frame buffers need about 470 entries.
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
                                       // Looks up just the first sample of the buffer, so each
                                       // cycle adds at most one figure.
                                       UInt64 played = playedAt[UInt64(inTime->mSampleTime) % kSlots].load();
                                       if (played != 0 && loopMs.size() < loopMs.capacity())
                                         loopMs.push_back(double(now - played) / 1e6);
                                       (void)in;
                                     });
  AudioDeviceStart(feed, player);
  AudioDeviceStart(mic, recorder);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Ends the collecting before the stop, so that cycles during the shutdown do not enter the
  // figures.
  collect.store(false);
  AudioDeviceStop(mic, recorder);
  AudioDeviceStop(feed, player);
  AudioDeviceDestroyIOProcID(mic, recorder);
  AudioDeviceDestroyIOProcID(feed, player);

  std::printf("buffer 512 frames at 48 kHz, 5 s of real time\n");
  percentiles("Microphone IO wake-up after its deadline", lateness, "ms");
  percentiles("Feed client -> Microphone client, first sample", loopMs, "ms");
  // Comes last because it changes the speed of the shared server's clock, which would distort the
  // real-time figures above.
  realTimeSoak(mic, feed);
  fs::remove_all(folder);
  return 0;
}
