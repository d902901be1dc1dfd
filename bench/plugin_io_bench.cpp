// Cost of the plug-in's real-time entries as the audio server calls them: one
// Feed write plus one Microphone read per cycle, and the 'goin' and 'nsrt'
// reads the server makes while IO runs. Loads the built OmbrelinMic.driver
// that sits beside this build's bench folder.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "CoreAudio/AudioServerPlugIn.h"

namespace {

AudioServerPlugInDriverRef loadDriver() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
  // Two cuts lead from the executable to the build folder: /b/bench/plugin_io_bench becomes
  // /b/bench, then /b.
  dir = dir.substr(0, dir.rfind('/'));          // .../bench
  dir = dir.substr(0, dir.rfind('/'));          // the build folder
  const std::string path = dir + "/OmbrelinMic.driver/Contents/MacOS/OmbrelinMic";
  // The handle is not closed, since the returned driver points into the library's code.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s (build the OmbrelinMic target)\n", path.c_str(), dlerror());
    return nullptr;
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(library, "OmbrelinMic_Create"));
  auto driver = static_cast<AudioServerPlugInDriverRef>(factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  (*driver)->Initialize(driver, nullptr);
  return driver;
}

// Google Benchmark calls a benchmark function several times; the static loads and initializes the
// plug-in once for both benchmarks. A failed load is remembered too, and each benchmark then
// reports itself skipped.
AudioServerPlugInDriverRef driver() {
  static AudioServerPlugInDriverRef d = loadDriver();
  return d;
}

void LoopCycle(benchmark::State& state) {
  AudioServerPlugInDriverRef d = driver();
  if (d == nullptr) {
    state.SkipWithError("plug-in bundle not built");
    return;
  }
  const UInt32 frames = UInt32(state.range(0));
  std::vector<float> out(frames, 0.25f), in(frames);
  AudioServerPlugInIOCycleInfo cycle{};
  Float64 t = 0;
  for (auto _ : state) {
    cycle.mOutputTime.mSampleTime = t;
    // The read trails the write by two buffers. With 256 frames the first cycles read at -512 and
    // -256, and the third, writing at 512, reads the block written at 0. The write goes to device
    // 4 and the read to device 2, as two different clients.
    cycle.mInputTime.mSampleTime = t - 2 * frames;
    (*d)->DoIOOperation(d, 4, 5, 1, kAudioServerPlugInIOOperationWriteMix, frames, &cycle, out.data(), nullptr);
    (*d)->DoIOOperation(d, 2, 3, 2, kAudioServerPlugInIOOperationReadInput, frames, &cycle, in.data(), nullptr);
    benchmark::DoNotOptimize(in.data());
    t += frames;
  }
  state.SetItemsProcessed(state.iterations() * frames);
  // Rate and invert together yield seconds per frame, printed with an SI prefix: 256 frames in 512
  // ns show as 2n.
  state.counters["ns_per_frame"] =
      benchmark::Counter(double(state.iterations() * frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LoopCycle)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kNanosecond);

void RunningAndRateReads(benchmark::State& state) {
  AudioServerPlugInDriverRef d = driver();
  if (d == nullptr) {
    state.SkipWithError("plug-in bundle not built");
    return;
  }
  // Built outside the loop so that the timing covers the two property calls, a UInt32 from object
  // 2 and a Float64 from object 4.
  const AudioObjectPropertyAddress goin{FourCC("goin"), kAudioObjectPropertyScopeGlobal, 0};
  const AudioObjectPropertyAddress nsrt{FourCC("nsrt"), kAudioObjectPropertyScopeGlobal, 0};
  for (auto _ : state) {
    UInt32 running = 0, size = 0;
    Float64 rate = 0;
    (*d)->GetPropertyData(d, 2, 0, &goin, 0, nullptr, sizeof running, &size, &running);
    (*d)->GetPropertyData(d, 4, 0, &nsrt, 0, nullptr, sizeof rate, &size, &rate);
    benchmark::DoNotOptimize(running);
    benchmark::DoNotOptimize(rate);
  }
}
BENCHMARK(RunningAndRateReads);

}  // namespace

BENCHMARK_MAIN();
