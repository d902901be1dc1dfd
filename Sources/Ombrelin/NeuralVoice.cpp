#include "NeuralVoice.h"

#include "CoreML/MLModel.h"
#include "NaturalModel.h"
#include "NaturalVoices.h"
#include "Realtime/FloatingPointMode.h"
#include "Realtime/ThreadPolicy.h"
#include "scrambler.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "voices.f32 is read as little-endian floats in place");

namespace {

constexpr double kModelRate = 16000.0;
constexpr size_t kWorkerStackBytes = size_t{8} << 20;
constexpr unsigned kMaxRingRead = 16384;
// The 16 kHz queue holds whatever is left of the last conversion (less than
// one chunk) plus a whole new conversion.
constexpr int kQueueCapacity = 2 * NeuralVoice::kMaxChunk;
constexpr float kMaskedBias = -30000.0f;

// The worker waits for 10 ms of input before it reads the ring.
unsigned minimumRead(double deviceRate) { return std::max(1u, unsigned(deviceRate * 0.01)); }

std::string fileName(const fs::path& path) { return "\u201C" + path.filename().string() + "\u201D"; }

std::optional<int64_t> readModificationSeconds(const fs::path& package) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(package, error);
  if (error) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
}

NeuralVoice::ModificationSeconds& modificationSeconds() {
  static NeuralVoice::ModificationSeconds reader = readModificationSeconds;
  return reader;
}

// The voice whose worker runs on this thread, if any.
thread_local const NeuralVoice* workerOfThisThread = nullptr;

// LibTorch's freezing and optimisation passes share global state, so this
// process compiles one package at a time; the rename below still settles a
// race with another process.
std::mutex& compileLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by compileLock.
std::function<void()>& beforeCompile() {
  static std::function<void()> hook;
  return hook;
}

std::mutex& modificationSecondsLock() {
  static std::mutex lock;
  return lock;
}

bool allFinite(const float* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// A streaming rate converter that keeps its filter state from call to call.
class StreamingConverter {
 public:
  StreamingConverter(double from, double to) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    if (error) soxr_ = nullptr;
  }
  ~StreamingConverter() { soxr_delete(soxr_); }
  StreamingConverter(const StreamingConverter&) = delete;
  StreamingConverter& operator=(const StreamingConverter&) = delete;

  // Converts up to `count` samples into at most `room`; returns the samples
  // written and sets `used` to the input taken. A failure writes nothing.
  size_t process(const float* input, size_t count, size_t& used, float* output, size_t room) {
    used = 0;
    size_t written = 0;
    if (!soxr_ || soxr_process(soxr_, input, count, &used, output, room, &written) != nullptr) {
      used = count;
      return 0;
    }
    return written;
  }

 private:
  soxr_t soxr_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- tables

void PositionTables::fill(float* cos, float* sin, float* bias, int64_t offset, int frames, bool dropOldest) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (int j = 0; j < frames; ++j) {
    const double position = double(offset + j);
    for (int k = 0; k < kDimensions; ++k) {
      const double angle = std::fmod(std::exp(-k * 0.28782314) * position, kTwoPi);
      cos[j * kDimensions + k] = float(std::cos(angle));
      sin[j * kDimensions + k] = float(std::sin(angle));
    }
    const int64_t query = offset + j;
    const int64_t end = offset + frames;
    for (int k = 0; k < kHistory; ++k) {
      const int64_t key = end - kHistory + k;
      const bool visible = key >= 0 && query - key >= 0 && query - key < kHistory && !(k == 0 && dropOldest);
      bias[j * kHistory + k] = visible ? 0.0f : kMaskedBias;
    }
  }
}

PositionTables::PositionTables(int64_t offset, int frames, bool dropOldest)
    : cos(size_t(frames) * kDimensions), sin(size_t(frames) * kDimensions), bias(size_t(frames) * kHistory) {
  fill(cos.data(), sin.data(), bias.data(), offset, frames, dropOldest);
}

// ---------------------------------------------------------------- inputs

// The six input arrays of one conversion, made once and refilled per call.
struct NeuralVoice::Inputs {
  MLDictionaryFeatureProvider provider;
  float* audio;
  float* voice;
  float* cos;
  float* sin;
  float* bias;
  float* prosody;

  explicit Inputs(const MLModelDescription& description) {
    for (const char* name : {"audio", "voice", "rope_cos", "rope_sin", "attn_bias", "prosody"})
      provider.setFeature(name, MLMultiArray(description.input(name)->shape));
    audio = provider.featureValue("audio")->float32Data();
    voice = provider.featureValue("voice")->float32Data();
    cos = provider.featureValue("rope_cos")->float32Data();
    sin = provider.featureValue("rope_sin")->float32Data();
    bias = provider.featureValue("attn_bias")->float32Data();
    prosody = provider.featureValue("prosody")->float32Data();
  }
};

// ---------------------------------------------------------------- loading

QString NeuralVoice::rawValue(Processor processor) {
  return processor == Processor::gpu ? QStringLiteral("gpu") : QStringLiteral("cpu");
}

std::optional<NeuralVoice::Processor> NeuralVoice::processor(const QString& rawValue) {
  if (rawValue == QLatin1String("cpu")) return Processor::cpu;
  if (rawValue == QLatin1String("gpu")) return Processor::gpu;
  return std::nullopt;
}

QString NeuralVoice::packageName(Processor processor) {
  return processor == Processor::gpu ? QStringLiteral("OmbrelinVC_40ms_fp16") : QStringLiteral("OmbrelinVC_40ms_fp32");
}

void NeuralVoice::setModificationSecondsForTesting(ModificationSeconds reader) {
  std::lock_guard guard(modificationSecondsLock());
  modificationSeconds() = reader ? std::move(reader) : readModificationSeconds;
}

void NeuralVoice::setBeforeCompileForTesting(std::function<void()> hook) {
  std::lock_guard guard(compileLock());
  beforeCompile() = std::move(hook);
}

fs::path NeuralVoice::compiledModel(const fs::path& package) {
  const fs::path cache = NaturalModel::cacheFolder().toStdString();
  std::optional<int64_t> seconds;
  {
    std::lock_guard guard(modificationSecondsLock());
    seconds = modificationSeconds()(package);
  }
  const std::string name = package.stem().string() + "-" + std::to_string(seconds.value_or(0));
  const fs::path compiled = cache / (name + ".mlmodelc");
  std::error_code error;
  if (fs::exists(compiled, error)) return compiled;

  fs::path temporary;
  quint64 removals = 0;
  {
    const std::unique_lock cacheGuard = NaturalModel::lockCache();
    removals = NaturalModel::removalCount();
    fs::create_directories(cache, error);
    if (error) throw NeuralError("The model cache " + fileName(cache) + " could not be made: " + error.message() + ".");
    // A folder of our own beside the target, so that the rename below stays on
    // one file system and a concurrent compile never writes into ours.
    std::string pattern = (cache / ("." + name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw NeuralError("The model cache " + fileName(cache) + " could not be written.");
    temporary = pattern;
  }
  // Whatever this compile left in the cache goes; after a removal the cache
  // folder the compile made again goes too, when nothing else is in it.
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    if (NaturalModel::removalCount() != removals) fs::remove(cache, ignored);
  };
  try {
    std::lock_guard guard(compileLock());
    if (beforeCompile()) beforeCompile()();
    MLModel::compileModel(package, temporary);
  } catch (...) {
    const std::unique_lock cacheGuard = NaturalModel::lockCache();
    discard();
    throw;
  }
  const std::unique_lock cacheGuard = NaturalModel::lockCache();
  if (NaturalModel::removalCount() != removals) {
    discard();
    throw NeuralError("The natural voice was removed.");
  }
  // rename only replaces an empty folder: when another caller's model is
  // already in place, theirs stays and this copy goes.
  fs::rename(temporary, compiled, error);
  if (error) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    if (!fs::exists(compiled, ignored)) {
      throw NeuralError("The compiled model " + fileName(compiled) + " could not be stored: " + error.message() + ".");
    }
  }
  return compiled;
}

bool NeuralVoice::isInstalled(Processor processor) {
  if (processor == Processor::cpu) return NaturalModel::installedVersion() == NaturalModel::kCurrentVersion;
  std::error_code error;
  const fs::path package =
      fs::path(NaturalModel::modelsFolder().toStdString()) / (packageName(Processor::gpu).toStdString() + ".mlpackage");
  return fs::exists(package, error) && NaturalVoices::vectorsURL().has_value();
}

bool NeuralVoice::isSupportedHardware() {
#if (defined(__x86_64__) || defined(__aarch64__))
  return sizeof(void*) == 8;
#else
  return false;
#endif
}

namespace {

// The model's interface as the conversion needs it; the chunk size, or
// nothing when the model does not fit. The chunk must be whole 20 ms frames
// and fit the worker's buffers, and "out" must hold a whole chunk.
std::optional<int> checkedChunk(const MLModelDescription& description) {
  const MLFeatureDescription* audio = description.input("audio");
  if (!audio || audio->shape.empty() || audio->dataType != MLMultiArrayDataType::float32) return std::nullopt;
  const int64_t chunk = audio->shape.back();
  if (chunk <= 0 || chunk > NeuralVoice::kMaxChunk || chunk % NeuralVoice::kSamplesPerFrame != 0) return std::nullopt;
  int64_t audioCount = 1;
  for (int64_t d : audio->shape) audioCount *= d;
  if (audioCount != chunk) return std::nullopt;
  const int64_t frames = chunk / NeuralVoice::kSamplesPerFrame;
  const std::pair<const char*, std::vector<int64_t>> expected[] = {
      {"voice", {1, NeuralVoice::kVoiceSize}},
      {"rope_cos", {frames, PositionTables::kDimensions}},
      {"rope_sin", {frames, PositionTables::kDimensions}},
      {"attn_bias", {frames, PositionTables::kHistory}},
      {"prosody", {1, 2}},
  };
  for (const auto& [name, shape] : expected) {
    const MLFeatureDescription* input = description.input(name);
    if (!input || input->shape != shape || input->dataType != MLMultiArrayDataType::float32) return std::nullopt;
  }
  const MLFeatureDescription* out = description.output("out");
  if (!out) return std::nullopt;
  int64_t outCount = 1;
  for (int64_t d : out->shape) outCount *= d;
  if (out->shape.empty() || outCount < chunk) return std::nullopt;
  return int(chunk);
}

}  // namespace

std::unique_ptr<NeuralVoice> NeuralVoice::load(Processor processor) {
  const fs::path package = fs::path(NaturalModel::modelsFolder().toStdString()) /
                           (packageName(processor).toStdString() + ".mlpackage");
  const fs::path compiled = compiledModel(package);
  MLModelConfiguration configuration;
  configuration.computeUnits = processor == Processor::cpu ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU;
  auto model = std::make_unique<MLModel>(compiled, configuration);

  const std::optional<QString> vectors = NaturalVoices::vectorsURL();
  if (!vectors) throw NeuralError("The voice gallery is missing.");
  std::ifstream file(vectors->toStdString(), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.good() && !file.eof()) throw NeuralError("voices.f32 could not be read.");
  std::vector<float> voices(bytes.size() / sizeof(float));  // a trailing partial float is ignored
  std::memcpy(voices.data(), bytes.data(), voices.size() * sizeof(float));
  if (voices.size() < size_t(kVoiceSize) || voices.size() % kVoiceSize != 0) throw NeuralError("voices.f32 is malformed");

  if (!checkedChunk(model->modelDescription())) throw NeuralError("unexpected model inputs");
  if (!isSupportedHardware()) throw NeuralError("The natural voice needs macOS 15 or later.");
  std::unique_ptr<NeuralVoice> voice(new NeuralVoice(processor, std::move(model), std::move(voices)));
  voice->warmUp();
  return voice;
}

NeuralVoice::NeuralVoice(Processor processor, std::unique_ptr<MLModel> model, std::vector<float> voices)
    : processor_(processor), model_(std::move(model)), voices_(std::move(voices)) {
  chunk_ = *checkedChunk(model_->modelDescription());
  frames_ = chunk_ / kSamplesPerFrame;
  voiceCount_ = int(voices_.size() / kVoiceSize);
}

NeuralVoice::~NeuralVoice() { stop(); }

void NeuralVoice::warmUp() const {
  Inputs inputs(model_->modelDescription());
  std::vector<float> silence(static_cast<size_t>(chunk_), 0.0f);
  std::vector<float> out(static_cast<size_t>(chunk_));
  MLState state = model_->makeState();
  predict(inputs, silence.data(), 0, state, std::nullopt, out.data());
}

// ---------------------------------------------------------------- prediction

int NeuralVoice::voiceIndex() const {
  std::lock_guard guard(lock_);
  return voiceIndex_;
}

std::pair<float, float> NeuralVoice::prosody() const {
  std::lock_guard guard(lock_);
  return prosody_;
}

void NeuralVoice::setVoice(int index, float pitchRate, float energyRate) {
  std::lock_guard guard(lock_);
  voiceIndex_ = ((index % voiceCount_) + voiceCount_) % voiceCount_;
  prosody_ = {pitchRate, energyRate};
}

void NeuralVoice::predict(Inputs& inputs, const float* audio, int64_t offset, MLState& state, std::optional<int> row,
                          float* out) const {
  int voice;
  std::pair<float, float> prosody{1.0f, 1.0f};
  if (row) {
    voice = *row;
  } else {
    std::lock_guard guard(lock_);
    voice = voiceIndex_;
    prosody = prosody_;
  }
  if (voice < 0 || voice >= voiceCount_) throw NeuralError("No voice " + std::to_string(voice));
  std::copy_n(audio, chunk_, inputs.audio);
  std::copy_n(voices_.data() + size_t(voice) * kVoiceSize, kVoiceSize, inputs.voice);
  PositionTables::fill(inputs.cos, inputs.sin, inputs.bias, offset, frames_, true);
  inputs.prosody[0] = prosody.first;
  inputs.prosody[1] = prosody.second;
  const MLDictionaryFeatureProvider result = model_->prediction(inputs.provider, state);
  const MLMultiArray* samples = result.featureValue("out");
  if (!samples) throw NeuralError("no output");
  samples->copyFloats(out, chunk_);
}

std::vector<float> NeuralVoice::convert(const std::vector<float>& audio, int row) const {
  if (row < 0 || row >= voiceCount_) throw NeuralError("No voice " + std::to_string(row));
  Inputs inputs(model_->modelDescription());
  MLState state = model_->makeState();
  std::vector<float> output;
  output.reserve(audio.size());
  int64_t offset = 0;
  for (size_t start = 0; start + size_t(chunk_) <= audio.size(); start += size_t(chunk_)) {
    output.resize(start + size_t(chunk_));
    predict(inputs, audio.data() + start, offset, state, row, output.data() + start);
    offset += frames_;
  }
  return output;
}

// ---------------------------------------------------------------- worker

bool NeuralVoice::start(ScramblerState* dsp, double deviceRate) {
  stop();
  {
    std::lock_guard guard(lock_);
    stopFlag_ = false;
  }
  statistics_.reset();
  if (!dsp || !(deviceRate > 0) || !std::isfinite(deviceRate)) return false;
  dsp_ = dsp;
  deviceRate_ = deviceRate;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, hooks_.workerStackSize ? hooks_.workerStackSize : kWorkerStackBytes);
  // A thread that cannot be made leaves no worker, so stop() has nothing to
  // wait for, and the caller hears of it.
  hasWorker_ = pthread_create(&worker_, &attributes, &NeuralVoice::threadBody, this) == 0;
  pthread_attr_destroy(&attributes);
  if (hasWorker_) pthread_setname_np(worker_, "Ombrelin neural");  // the kernel keeps 15 characters
  return hasWorker_;
}

void NeuralVoice::stop() {
  // Asked from inside the worker, the loop ends on its own; joining here
  // would wait for ourselves forever.
  const bool fromWorker = workerOfThisThread == this;
  if (!fromWorker && !hasWorker_) return;
  {
    std::lock_guard guard(lock_);
    stopFlag_ = true;
  }
  if (fromWorker) return;
  pthread_join(worker_, nullptr);
  hasWorker_ = false;
}

bool NeuralVoice::stopRequested() const {
  std::lock_guard guard(lock_);
  return stopFlag_;
}

void* NeuralVoice::threadBody(void* context) {
  auto* voice = static_cast<NeuralVoice*>(context);
  workerOfThisThread = voice;
  if (isSupportedHardware()) voice->runLoop(voice->dsp_, voice->deviceRate_);
  workerOfThisThread = nullptr;
  return nullptr;
}

// Everything one run of the worker needs, made before its loop so that the
// loop itself allocates nothing outside the model call.
struct NeuralVoice::Run {
  StreamingConverter down;
  StreamingConverter up;
  std::vector<float> deviceInput;  // ring frames not yet taken by the converter
  size_t deviceFill = 0;
  std::vector<float> queue;  // 16 kHz samples waiting to fill a chunk
  size_t queueFill = 0;
  std::vector<float> chunk;
  std::vector<float> converted;
  std::vector<float> deviceOutput;
  Inputs inputs;
  MLState state;

  Run(const NeuralVoice& voice, double deviceRate)
      : down(deviceRate, kModelRate),
        up(kModelRate, deviceRate),
        deviceInput(kMaxRingRead),
        queue(kQueueCapacity),
        chunk(size_t(voice.chunk_)),
        converted(size_t(voice.chunk_)),
        deviceOutput(size_t(std::ceil(voice.chunk_ * deviceRate / kModelRate)) + 256),
        inputs(voice.model_->modelDescription()),
        state(voice.model_->makeState()) {}
};

unsigned NeuralVoice::startSilenceFrames(double deviceRate, unsigned bufferFrames, int chunk) {
  if (!(deviceRate > 0) || !std::isfinite(deviceRate) || bufferFrames == 0 || chunk <= 0 || chunk > kMaxChunk)
    return 0;
  // The worker's path on silence, one capture buffer at a time, with a model
  // that answers at once: before each capture the ring must still hold a
  // whole buffer, so the silence covers the largest lag of converted frames
  // behind captured ones. soxr holds its input back in blocks, so the lag
  // swings from chunk to chunk; two seconds see every phase of it.
  StreamingConverter down(deviceRate, kModelRate);
  StreamingConverter up(kModelRate, deviceRate);
  const unsigned minimum = minimumRead(deviceRate);
  std::vector<float> silence(std::max<size_t>(kMaxRingRead, size_t(chunk)), 0.0f);
  std::vector<float> queue(kQueueCapacity);
  std::vector<float> deviceOutput(size_t(std::ceil(chunk * deviceRate / kModelRate)) + 256);
  size_t pending = 0, queued = 0;
  int64_t captured = 0, arrived = 0, mostBehind = 0;
  const auto captures = int64_t(std::ceil(2 * deviceRate / bufferFrames)) + 1;
  for (int64_t k = 0; k < captures; ++k) {
    mostBehind = std::max(mostBehind, captured + int64_t(bufferFrames) - arrived);
    captured += bufferFrames;
    pending += bufferFrames;
    while (pending >= minimum) {
      const size_t room = queue.size() - queued;
      const double fitting = (double(room) - 16.0) * deviceRate / kModelRate;
      const size_t readable = std::min({pending, size_t(kMaxRingRead), fitting > 0 ? size_t(fitting) : size_t(0)});
      size_t used = 0;
      queued += down.process(silence.data(), readable, used, queue.data() + queued, room);
      pending -= std::min(used, readable);
      while (queued >= size_t(chunk)) {
        queued -= size_t(chunk);
        size_t consumed = 0;
        while (consumed < size_t(chunk)) {
          size_t taken = 0;
          const size_t produced =
              up.process(silence.data(), size_t(chunk) - consumed, taken, deviceOutput.data(), deviceOutput.size());
          arrived += int64_t(produced);
          if (taken == 0 && produced == 0) break;
          consumed += taken;
        }
      }
      if (readable == 0 || used == 0) break;
    }
  }
  return unsigned(mostBehind + int64_t(std::ceil(kCallAllowanceSeconds * deviceRate)));
}

void NeuralVoice::runLoop(ScramblerState* dsp, double deviceRate) {
  const bool realtimePolicy = std::getenv("OMBRELIN_NO_RT") == nullptr && realtime::enterRealtime();
  {
    const realtime::ScopedFlushDenormals flushDenormals;
    Run run(*this, deviceRate);
    const double chunkMs = chunk_ / 16.0;
    const unsigned minimum = minimumRead(deviceRate);
    int64_t offset = 0;

    while (!stopRequested()) {
      if (scrambler_neural_input_available(dsp) < minimum) {
        if (hooks_.idle)
          hooks_.idle();
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // Take no more than the queue has room for once converted: below
      // 16 kHz a full read would grow into more samples than that.
      const size_t room = run.queue.size() - run.queueFill;
      const double fitting = (double(room) - 16.0) * deviceRate / kModelRate;
      const size_t readable = std::min(run.deviceInput.size() - run.deviceFill, fitting > 0 ? size_t(fitting) : 0);
      run.deviceFill += scrambler_neural_read_input(dsp, run.deviceInput.data() + run.deviceFill, unsigned(readable));
      size_t used = 0;
      run.queueFill += run.down.process(run.deviceInput.data(), run.deviceFill, used,
                                        run.queue.data() + run.queueFill, room);
      used = std::min(used, run.deviceFill);
      std::memmove(run.deviceInput.data(), run.deviceInput.data() + used, (run.deviceFill - used) * sizeof(float));
      run.deviceFill -= used;

      while (run.queueFill >= size_t(chunk_) && !stopRequested()) {
        std::copy_n(run.queue.data(), chunk_, run.chunk.data());
        run.queueFill -= size_t(chunk_);
        std::memmove(run.queue.data(), run.queue.data() + chunk_, run.queueFill * sizeof(float));
        const auto begin = std::chrono::steady_clock::now();
        if (hooks_.beforePrediction) hooks_.beforePrediction(run.chunk.data(), chunk_);  // timed as the call
        try {
          predict(run.inputs, run.chunk.data(), offset, run.state, std::nullopt, run.converted.data());
        } catch (...) {
          continue;  // dropped: the engine's concealment bridges the gap
        }
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        statistics_.record(elapsed, elapsed > chunkMs);
        if (!allFinite(run.converted.data(), chunk_) || !run.state.allFinite()) {
          // The state would carry the bad values into every later chunk:
          // start a fresh history (a rare allocation) and drop this chunk.
          run.state = model_->makeState();
          offset = 0;
          statistics_.countConcealed();
          continue;
        }
        offset += frames_;
        scrambler_neural_analyze(dsp, run.chunk.data(), run.converted.data(), chunk_);
        size_t consumed = 0;
        while (consumed < size_t(chunk_)) {
          size_t taken = 0;
          const size_t produced = run.up.process(run.converted.data() + consumed, size_t(chunk_) - consumed, taken,
                                                 run.deviceOutput.data(), run.deviceOutput.size());
          scrambler_neural_write_output(dsp, run.deviceOutput.data(), unsigned(produced));
          if (taken == 0 && produced == 0) break;
          consumed += taken;
        }
      }
    }
  }
  if (realtimePolicy) realtime::leaveRealtime();
}
