// The natural-voice worker's own work per 40 ms chunk at 48 kHz, without the
// model call: the ring read, both streaming conversions (libsoxr, high
// quality), the position tables, the meters' analysis and the ring write. And
// the wake-up lateness of its 2 ms polling sleep, with and without the
// real-time policy, over a shortened run (OMBRELIN_BENCH_SECONDS, default 10).
#include "NeuralVoice.h"
#include "Realtime/ThreadPolicy.h"
#include "scrambler.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr int kChunk = 640;
constexpr int kDeviceChunk = 1920;

soxr_t converter(double from, double to) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  return soxr_create(from, to, 1, nullptr, &io, &quality, &runtime);
}

void BM_WorkerChunkWithoutPrediction(benchmark::State& state) {
  ScramblerState* dsp = scrambler_create(kRate);
  scrambler_set_neural(dsp, 1, 0);
  soxr_t down = converter(kRate, 16000), up = converter(16000, kRate);
  std::vector<float> mic(kDeviceChunk), device(16384), queue(4096), out(kChunk), back(kDeviceChunk + 256);
  std::vector<float> cos(64), sin(64), bias(200);
  for (int i = 0; i < kDeviceChunk; ++i) mic[i] = 0.3f * std::sin(float(i) * 0.05f);
  AudioBufferList list{1, {{1, kDeviceChunk * 4, mic.data()}}};
  int64_t offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scrambler_capture_input(dsp, &list);  // the microphone's side (it also empties the output ring)
    state.ResumeTiming();
    const unsigned got = scrambler_neural_read_input(dsp, device.data(), 16384);
    size_t used = 0, made = 0;
    soxr_process(down, device.data(), got, &used, queue.data(), queue.size(), &made);
    PositionTables::fill(cos.data(), sin.data(), bias.data(), offset, 2, true);
    offset += 2;
    std::copy_n(queue.data(), kChunk, out.data());  // stands in for the model's output
    scrambler_neural_analyze(dsp, queue.data(), out.data(), kChunk);
    soxr_process(up, out.data(), kChunk, &used, back.data(), back.size(), &made);
    scrambler_neural_write_output(dsp, back.data(), unsigned(made));
  }
  soxr_delete(down);
  soxr_delete(up);
  scrambler_destroy(dsp);
}
BENCHMARK(BM_WorkerChunkWithoutPrediction)->Unit(benchmark::kMicrosecond);

void lateness(bool realtimePolicy, double seconds) {
  std::vector<double> late;
  std::thread([&] {
    const bool applied = realtimePolicy && realtime::enterRealtime();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      late.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count() - 2);
    }
    if (applied) realtime::leaveRealtime();
    std::printf("%s (%s): ", realtimePolicy ? "SCHED_FIFO" : "normal", applied || !realtimePolicy ? "applied" : "refused");
  }).join();
  std::sort(late.begin(), late.end());
  std::printf("wake-up lateness over %.0f s, %zu sleeps: p50 %.3f ms, p99 %.3f ms, worst %.3f ms\n", seconds,
              late.size(), late[late.size() / 2], late[late.size() * 99 / 100], late.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const char* text = std::getenv("OMBRELIN_BENCH_SECONDS");
  const double seconds = text ? std::atof(text) : 10.0;
  lateness(false, seconds);
  lateness(true, seconds);
  return 0;
}
