#pragma once
// The loaded Natural voice: a stateful model that turns 16 kHz speech, one
// fixed-size chunk at a time, into the voice of one 2,048-float voice vector;
// its compiled-model cache; the real-time worker that runs it live between
// the engine's neural rings; and the offline conversion of the voice setup.
//
// Threads: load and compiledModel run off the main thread (they compile and
// read files). start, stop and setVoice belong to the main thread (or a
// self-test's task); the worker is one thread of its own. convert may run on
// another task with its own model state, never while stop is pending on it.
// voiceIndex, prosody and the stop request are guarded by one mutex, held
// only for a few loads and stores; the worker takes it on every pass at
// real-time priority, so it lends its priority to a main thread holding it.
// The worker's statistics are lock-free (InferenceStatistics).
#include "InferenceStatistics.h"
#include "NeuralError.h"
#include "Realtime/PriorityInheritanceMutex.h"

#include <QString>

#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class MLModel;
class MLState;
struct ScramblerState;

// The position tables and attention mask fed to one model call: frames rows
// of 32 cosines, 32 sines and 100 mask values over the state's last 100
// frames, row-major.
struct PositionTables {
  static constexpr int kDimensions = 32;
  static constexpr int kHistory = 100;

  std::vector<float> cos;
  std::vector<float> sin;
  std::vector<float> bias;

  PositionTables(int64_t offset, int frames, bool dropOldest);
  // The same tables written into caller-owned arrays (frames × 32, frames ×
  // 32, frames × 100), without allocating. Angles are reduced modulo 2π in
  // double, so hours of offset keep their precision.
  static void fill(float* cos, float* sin, float* bias, int64_t offset, int frames, bool dropOldest);
};

class NeuralVoice {
 public:
  enum class Processor { cpu, gpu };
  static QString rawValue(Processor processor);              // "cpu", "gpu"
  static std::optional<Processor> processor(const QString& rawValue);
  static QString packageName(Processor processor);           // "OmbrelinVC_40ms_fp32", "…_fp16"

  static constexpr int kVoiceSize = 2048;
  static constexpr int kSamplesPerFrame = 320;
  static constexpr int kMaxChunk = 16384;  // the worker's buffers hold this many 16 kHz samples
  // The model's own delay at 16 kHz: its output overlaps and adds 40 ms
  // frames every 10 ms, so a sample is final only 30 ms after it went in.
  static constexpr int kModelDelaySamples = 480;
  // What a model call may take beyond the streaming path's own hold-up
  // before the engine has to conceal: the start's silence includes it.
  static constexpr double kCallAllowanceSeconds = 0.02;

  // Opens the model of `processor` from the models folder through the
  // compiled-model cache, reads the voice vectors, checks the model's
  // interface and runs one warm-up prediction. Throws NeuralError, or
  // MLModelError for the model files themselves.
  static std::unique_ptr<NeuralVoice> load(Processor processor);

  // The compiled form of a package in the cache, compiled first when the
  // cache has none for the package's modification time. Compiles into a
  // temporary folder of its own and renames it into place only when no other
  // caller got there first (the loser discards its copy), so concurrent
  // callers never see a half-written model. A removal of the natural voice
  // while it compiles wins: the compile stores nothing and throws.
  static std::filesystem::path compiledModel(const std::filesystem::path& package);

  static bool isInstalled(Processor processor);
  // Whether this machine can run the model layer: a 64-bit x86 or ARM
  // process, the architectures LibTorch is built for.
  static bool isSupportedHardware();

  ~NeuralVoice();  // stops the worker
  NeuralVoice(const NeuralVoice&) = delete;
  NeuralVoice& operator=(const NeuralVoice&) = delete;

  Processor processor() const { return processor_; }
  int frames() const { return frames_; }
  int chunk() const { return chunk_; }
  int voiceCount() const { return voiceCount_; }
  int voiceIndex() const;
  std::pair<float, float> prosody() const;

  // Starts the worker on the engine's neural rings (after scrambler_set_neural),
  // stopping any earlier one first; statistics start over. Returns whether a
  // worker runs: false when its thread could not be made.
  bool start(ScramblerState* dsp, double deviceRate);
  // Frames of silence to queue in the engine's output ring before the worker
  // starts (scrambler_set_neural's prefill), for capture buffers of
  // bufferFrames at deviceRate: the most that chunk accumulation and the two
  // streaming converters hold back at any point, worked out by running that
  // path on silence, plus kCallAllowanceSeconds. With it, a worker whose
  // calls stay within the allowance never leaves a gap, from the first chunk
  // on. Allocates; the main thread's, at a start.
  static unsigned startSilenceFrames(double deviceRate, unsigned bufferFrames, int chunk);
  unsigned startSilenceFrames(double deviceRate, unsigned bufferFrames) const {
    return startSilenceFrames(deviceRate, bufferFrames, chunk_);
  }
  // Asks the worker to leave its loop and waits until it has (at most one
  // model call and one short sleep). Called from the worker itself, it only
  // asks.
  void stop();
  bool isRunning() const { return hasWorker_; }
  // Index wrapped into the voices (negative from the end); rates as given.
  // The worker picks them up at its next chunk.
  void setVoice(int index, float pitchRate = 1, float energyRate = 1);

  // Converts whole chunks of 16 kHz audio with voice `row` and prosody (1, 1)
  // on a fresh state; a trailing partial chunk is left out.
  std::vector<float> convert(const std::vector<float>& audio, int row) const;

  const InferenceStatistics& statistics() const { return statistics_; }

  // Seams for tests. beforePrediction runs on the worker before each live
  // model call with the 16 kHz chunk it is about to convert, timed as part of
  // the call; it may change the chunk or take its time. workerStackSize replaces the worker's 8 MiB stack.
  // idle runs on the worker whenever it finds too little input, in place of
  // its 2 ms sleep, so that a test can step the worker in lock-step with its
  // own captures.
  struct TestHooks {
    std::function<void(float* audio, int count)> beforePrediction;
    size_t workerStackSize = 0;
    std::function<void()> idle;
  };
  void setTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }
  // The package's modification time in whole seconds since 1970, nothing when
  // it cannot be read; replaceable for tests (root can read every file).
  using ModificationSeconds = std::function<std::optional<int64_t>(const std::filesystem::path&)>;
  static void setModificationSecondsForTesting(ModificationSeconds reader);
  // Runs on the compiling thread just before each compile into the cache;
  // nothing to go back to the plain compile.
  static void setBeforeCompileForTesting(std::function<void()> hook);
  // The scheduling protocol of the voice's lock (PTHREAD_PRIO_INHERIT).
  int lockProtocolForTesting() const { return lock_.protocol(); }

 private:
  struct Inputs;
  struct Run;
  NeuralVoice(Processor processor, std::unique_ptr<MLModel> model, std::vector<float> voices);

  // One prediction into `out` (chunk samples). Live calls pass no row and use
  // the current voice and prosody; offline calls pass a row and prosody (1, 1).
  void predict(Inputs& inputs, const float* audio, int64_t offset, MLState& state, std::optional<int> row,
               float* out) const;
  void warmUp() const;
  bool stopRequested() const;
  void runLoop(ScramblerState* dsp, double deviceRate);
  static void* threadBody(void* context);

  Processor processor_;
  int frames_ = 0;
  int chunk_ = 0;
  int voiceCount_ = 0;
  std::unique_ptr<MLModel> model_;
  std::vector<float> voices_;

  mutable realtime::PriorityInheritanceMutex lock_;
  int voiceIndex_ = 0;
  std::pair<float, float> prosody_{1.0f, 1.0f};
  bool stopFlag_ = false;

  pthread_t worker_{};
  bool hasWorker_ = false;
  ScramblerState* dsp_ = nullptr;
  double deviceRate_ = 0;
  InferenceStatistics statistics_;
  TestHooks hooks_;
};
