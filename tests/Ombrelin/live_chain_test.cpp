// The live chain end to end inside the in-process audio server, with the real
// plug-in loaded from a temporary HAL folder: a simulated microphone speaks,
// the controller disguises it into Feed, a recorder listens on the Microphone.
#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <map>
#include <set>

#include "AVFoundation/MicrophonePermission.h"
#include "AllocationCounter.h"
#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "PitchEstimator.h"
#include "ScramblerEngine.h"
#include "SignalMeasures.h"
#include "SpeechFixture.h"

namespace {

// Devices, the WAV file and all conversions between seconds and samples share this rate. Changing
// it also means changing literals in the tests, such as the 48 kHz status line and the ring size
// of 640 frames.
constexpr double kRate = 48000;
const char* const kMicUID = "test-mic";
const char* const kPhonesUID = "test-phones";
const char* const kPhonesName = "Test Headphones";

// A mono 32-bit float WAV file for the simulated microphone to loop.
bool writeWav(const QString& path, const std::vector<float>& samples, double rate) {
  // The header is written field by field in file order, so the order of the calls is the file
  // format. Samples go out unconverted as 32-bit floats, which the format code 3 announces.
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // Writes the value's bytes as they lie in memory, which matches WAV's little-endian fields on a
  // little-endian host.
  auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
  // Four bytes per sample: six seconds at 48000 Hz are 288000 samples, or 1152000 bytes, far below
  // the 32-bit limit of the size fields.
  const uint32_t bytes = uint32_t(samples.size() * 4);
  file.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes. What remains besides the samples is 4 for
  // "WAVE", 24 for the format chunk and 8 for the data chunk's header, so 36.
  u32(36 + bytes);
  file.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(uint32_t(rate));
  // Bytes per second: one channel of 4-byte samples gives 192000 at 48000 Hz.
  u32(uint32_t(rate) * 4);
  u16(4);
  u16(32);
  file.write("data", 4);
  u32(bytes);
  file.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return true;
}

// Initialised at namespace scope, so the environment is registered before the tests run. The
// pointer is kept because the fixture asks it for the folder that holds the WAV file.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

// Looks the device up afresh on each call, so a caller gets the id valid now. An unknown UID gives
// kAudioObjectUnknown rather than a failure here.
AudioObjectID deviceID(const char* uid) {
  auto device = AudioHardware::device(QString::fromLatin1(uid));
  return device ? device->id : kAudioObjectUnknown;
}

// A client recording a device's input from its IO thread into a buffer sized
// up front (the IO path must not allocate), with the host time of its first frame.
class Recorder {
 public:
  // The block captures this, so the object must stay where it is while the IO proc exists. All
  // members, samples_ included, are initialised before the constructor body registers the block.
  // If registration fails, proc_ stays null and start() returns false.
  Recorder(AudioObjectID device, double seconds, double rate) : device_(device), samples_(size_t(seconds * rate)) {
    AudioDeviceCreateIOProcIDWithBlock(
        &proc_, device_, nullptr,
        AudioDeviceIOBlock([this](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                                  AudioBufferList*, const AudioTimeStamp*) { capture(in, inTime); }));
  }
  // The IO proc has to go before the members do, because its block writes into samples_. This also
  // covers a test that returns early from a failed assertion without calling stop().
  ~Recorder() {
    if (proc_) {
      AudioDeviceStop(device_, proc_);
      AudioDeviceDestroyIOProcID(device_, proc_);
    }
  }
  bool start() { return proc_ && AudioDeviceStart(device_, proc_) == kAudioHardwareNoError; }
  void stop() { AudioDeviceStop(device_, proc_); }
  // What was recorded so far (call after stop()).
  std::vector<float> samples() const { return {samples_.begin(), samples_.begin() + long(count_.load())}; }
  // Host time of the first recorded frame, or 0 if no valid time stamp came with it. The delay
  // test checks for 0 before it aligns two recordings.
  UInt64 firstHostTime() const { return firstHost_.load(); }
  UInt32 bufferFrames() const { return bufferFrames_.load(); }

 private:
  // Runs on the IO thread. It keeps the first channel of the first buffer and drops the rest. When
  // samples_ is full, further frames are discarded, so a recording ends at its capacity instead of
  // growing.
  void capture(const AudioBufferList* in, const AudioTimeStamp* inTime) {
    if (!in || in->mNumberBuffers == 0 || !in->mBuffers[0].mData) return;
    const AudioBuffer& b = in->mBuffers[0];
    // At least one channel, so the division for the frame count cannot be by zero.
    const UInt32 channels = std::max<UInt32>(1, b.mNumberChannels);
    // Four bytes per float and channel: a stereo buffer of 4096 bytes holds 4096 / 8 = 512 frames.
    const size_t frames = b.mDataByteSize / (4 * channels);
    const auto* data = static_cast<const float*>(b.mData);
    // Relaxed is enough here because only this callback changes count_.
    size_t at = count_.load(std::memory_order_relaxed);
    // While nothing is stored yet, the buffer's time stamp belongs to sample 0. Later buffers must
    // not overwrite it, or the recording's start would drift.
    if (at == 0 && inTime && (inTime->mFlags & kAudioTimeStampHostTimeValid)) firstHost_.store(inTime->mHostTime);
    bufferFrames_.store(UInt32(frames), std::memory_order_relaxed);
    for (size_t i = 0; i < frames && at < samples_.size(); ++i) samples_[at++] = data[i * channels];
    // Published after the samples are written. A reader that loads this count therefore also sees
    // every sample below it.
    count_.store(at, std::memory_order_release);
  }

  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
  std::vector<float> samples_;
  std::atomic<size_t> count_{0};
  std::atomic<UInt64> firstHost_{0};
  std::atomic<UInt32> bufferFrames_{0};
};

// The lag within `around` ± `radius` samples at which the two waveforms
// correlate best (normalised), for a delay finer than the loudness envelopes give.
double refinedLag(const std::vector<float>& in, const std::vector<float>& out, int around, int radius) {
  // Below the lowest possible correlation of -1, so the first lag that fits always replaces it. If
  // none fits, the function returns `around` unchanged.
  double best = -2;
  int bestLag = around;
  // Compares a window of 72000 samples that starts 0.5 s in, so `in` needs at least two seconds
  // and `out` two seconds plus the lag.
  const size_t begin = size_t(kRate * 0.5), length = size_t(kRate * 1.5);
  for (int lag = std::max(0, around - radius); lag <= around + radius; ++lag) {
    // Larger lags reach further still into `out`, so once one does not fit, none after it will.
    if (begin + length + size_t(lag) > out.size() || begin + length > in.size()) break;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = begin; i < begin + length; ++i) {
      const double x = in[i], y = out[i + size_t(lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    // Dividing by both energies makes the score independent of loudness, so a louder stretch of
    // `out` does not win by volume. The tiny term turns silence into a score of 0 instead of 0/0.
    // The sign counts: an inverted waveform scores low.
    const double r = xy / std::sqrt(xx * yy + 1e-20);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  return bestLag;
}

// The UID is the one the fixture selects as input and the tests use to look up the device id. The
// source loops the speech, so the microphone keeps speaking however long a test pumps.
hal::SimulatedDeviceConfig microphone(const std::string& wav) {
  hal::SimulatedDeviceConfig mic;
  mic.name = "Test Microphone";
  mic.uid = kMicUID;
  mic.transportType = kAudioDeviceTransportTypeUSB;
  mic.inputChannels = 1;
  mic.nominalRate = kRate;
  mic.bufferFrameSize = 512;  // the chain asks for 256
  mic.source = hal::SampleSource::file(wav, true);
  return mic;
}

hal::SimulatedDeviceConfig headphones() {
  hal::SimulatedDeviceConfig out;
  out.name = kPhonesName;
  out.uid = kPhonesUID;
  out.transportType = kAudioDeviceTransportTypeUSB;
  out.outputChannels = 2;
  out.nominalRate = kRate;
  // The hear-yourself test reads back what was played here with takeRecorded().
  out.record = true;
  return out;
}

// Speech of a few seconds, looped by the microphone.
const std::vector<float>& speech() {
  // Built once, on the first call, and shared by all tests. It holds at most 288000 samples, fewer
  // if the sentences are shorter, and is empty when no speech could be made, which SetUp() turns
  // into a skip.
  static const std::vector<float> samples = [] {
    const auto& all = speech_fixture::sentences(kRate);
    return std::vector<float>(all.begin(), all.begin() + std::min(all.size(), size_t(kRate * 6)));
  }();
  return samples;
}

// Gives each test a speaking USB microphone and stereo headphones. The headphones are only
// present: a test that wants them in the chain must call setMonitorUID() itself.
class LiveChainTest : public EngineFixture {
 protected:
  void SetUp() override {
    // Checked before any hardware is set up, since without speech there is nothing for the
    // microphone to play.
    if (speech().empty()) GTEST_SKIP() << "espeak-ng is not available";
    EngineFixture::SetUp();
    const QString wav = kEnvironment->root() + "/speech.wav";
    // The first test to get here writes the file and later ones reuse it. It must exist before
    // useHardware() receives a microphone whose source is this path.
    if (!QFile::exists(wav)) {
      ASSERT_TRUE(writeWav(wav, speech(), kRate));
    }
    useHardware({microphone(wav.toStdString()), headphones()}, kMicUID, kPhonesUID);
  }

  // An engine with the test microphone already chosen, so start() does not stop at "Pick a
  // microphone." Tests pass a CallLog's calls to observe or break the chain; the default is an
  // empty set.
  std::unique_ptr<ScramblerEngine> makeEngine(ScramblerEngine::ChainCalls calls = {}) {
    auto engine = newEngine(std::move(calls));
    engine->setInputUID(kMicUID);
    return engine;
  }
};

// Both sides of each pitch comparison go through the same estimator, so a bias it has towards one
// voice largely cancels out in the ratio.
double medianPitch(const std::vector<float>& samples) {
  return pitch_estimator::medianF0(pitch_estimator::estimate(samples, kRate));
}

// The share of estimates with a pitch above 0. It guards the pitch checks: a median taken from a
// few stray voiced frames would say little. An empty track counts as 0 instead of dividing by
// zero.
double voicedShare(const std::vector<float>& samples) {
  const auto track = pitch_estimator::estimate(samples, kRate);
  if (track.f0.empty()) return 0;
  return double(std::count_if(track.f0.begin(), track.f0.end(), [](double f) { return f > 0; })) / track.f0.size();
}

std::vector<float> tail(const std::vector<float>& samples, double skipSeconds) {
  // Clamped to the length, so a recording shorter than the skip gives an empty result, which the
  // size checks in the tests then report.
  const size_t skip = std::min(samples.size(), size_t(skipSeconds * kRate));
  return {samples.begin() + long(skip), samples.end()};
}

}  // namespace

// The pitch tests run on the stepped clock: what the recorder hears must not
// depend on whether a busy machine ran one device's IO late.
TEST_F(LiveChainTest, DisguisesTheMicrophoneIntoTheVirtualMicrophone) {
  auto engine = makeEngine();
  const SteppedAudioClock stepped;
  ASSERT_TRUE(stepped.set());
  ASSERT_EQ(engine->driverState(), DriverState::installed);
  // Measured on the source speech, not on a recording, so the expected pitch does not depend on
  // the chain under test.
  const double inputPitch = medianPitch(speech());
  ASSERT_GT(inputPitch, 60);

  struct Case {
    float semitones;
    bool bypass;
    bool voiceWhileRunning;  // the running engine hears a new voice at once
  };
  // The three cases shift up, shift down by a change made while running, and bypass a +5 voice. In
  // the last one the voice stays set, so hearing the input's pitch proves that bypass wins over
  // it.
  for (const Case c : {Case{5, false, false}, Case{-4, false, true}, Case{5, true, false}}) {
    engine->setVoice(plainVoice(c.voiceWhileRunning ? 0 : c.semitones));
    engine->start();
    ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
    if (c.voiceWhileRunning) engine->setVoice(plainVoice(c.semitones));
    // Set anew on each pass and after start(), because stopping clears it.
    engine->setBypass(c.bypass);
    EXPECT_EQ(engine->statusDetail(), QStringLiteral("48 kHz · 78 ms"));

    // Room for 4 s while only 3 s are pumped, so the recording is not cut short by its capacity.
    Recorder recorder(deviceID(ScramblerEngine::kMicrophoneUID), 4, kRate);
    ASSERT_TRUE(recorder.start());
    pump(3000);
    recorder.stop();
    // Read before stop(), which resets it, and checked afterwards.
    const bool bypassed = engine->bypass();
    engine->stop();
    EXPECT_FALSE(engine->bypass()) << "bypass never survives a stop";
    EXPECT_TRUE(bypassed == c.bypass);

    // Drops the first half second, when the chain is still filling, so that the median covers
    // settled output.
    const std::vector<float> heard = tail(recorder.samples(), 0.5);
    ASSERT_GT(heard.size(), size_t(kRate * 2));
    EXPECT_GT(voicedShare(heard), 0.25) << "the recorder hears a voice";
    // Twelve semitones double the pitch. For a 120 Hz voice, +5 gives 120 × 1.335 = 160 Hz and -4
    // gives 120 × 0.794 = 95 Hz.
    const double expected = c.bypass ? inputPitch : inputPitch * std::pow(2.0, c.semitones / 12.0);
    const double got = medianPitch(heard);
    // Compares in semitones, so the tolerance is the same for low and high voices. With 160 Hz
    // expected, 170 Hz is about 1 semitone off and passes, while an undisguised 120 Hz is 5 off
    // and fails.
    EXPECT_NEAR(12 * std::log2(got / expected), 0.0, 1.5)
        << "semitones " << c.semitones << " bypass " << c.bypass << ": " << got << " Hz for " << expected;
  }
}

TEST_F(LiveChainTest, HearYourselfGetsTheSameVoiceAsTheCall) {
  auto engine = makeEngine();
  const SteppedAudioClock stepped;
  ASSERT_TRUE(stepped.set());
  engine->setVoice(plainVoice(5));
  engine->setMonitorUID(kPhonesUID);
  // Takes and discards whatever the headphones have recorded so far, so the later call returns
  // this run's output.
  hal::SimulatedDevices::takeRecorded(kPhonesUID);
  engine->start();
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  Recorder recorder(deviceID(ScramblerEngine::kMicrophoneUID), 4, kRate);
  ASSERT_TRUE(recorder.start());
  pump(3000);
  recorder.stop();
  engine->stop();

  std::vector<float> phones = hal::SimulatedDevices::takeRecorded(kPhonesUID);
  std::vector<float> left;
  // The headphones record two interleaved channels, so the even positions are the left one.
  for (size_t i = 0; i < phones.size(); i += 2) left.push_back(phones[i]);
  const auto call = tail(recorder.samples(), 0.5);
  left = tail(left, 0.5);
  ASSERT_GT(left.size(), size_t(kRate * 2));
  const double callPitch = medianPitch(call);
  const double monitorPitch = medianPitch(left);
  EXPECT_GT(voicedShare(left), 0.25);
  // The two outputs are compared with each other, not with the input. Half a semitone is about 3 %
  // in pitch, much tighter than the check against the source speech.
  EXPECT_NEAR(12 * std::log2(monitorPitch / callPitch), 0.0, 0.5) << monitorPitch << " vs " << callPitch;
}

// Prints the real delay from the microphone to a recorder of the virtual
// microphone, on the recorder's sample timeline, to set beside the status
// line's estimate. Bypass leaves the phase vocoder out, so the pair of runs
// shows its share. On the stepped clock, so that a busy machine running one
// device's IO late cannot shift the rings' fill.
TEST_F(LiveChainTest, MeasuresTheDelayFromMicrophoneToRecorder) {
  auto engine = makeEngine();
  const SteppedAudioClock stepped;
  ASSERT_TRUE(stepped.set());
  // No pitch shift, so the output keeps enough of the input's waveform for the correlation to find
  // the delay.
  engine->setVoice(plainVoice(0));
  double delays[2] = {0, 0};
  UInt32 callBuffer = 0;
  // Bypass goes first and fills delays[0]; the disguised run fills delays[1].
  for (const bool bypass : {true, false}) {
    engine->start();
    ASSERT_TRUE(engine->running());
    engine->setBypass(bypass);
    // Records the simulated microphone directly as the reference. Both recorders start separately,
    // so their first frames differ in time and have to be aligned below.
    Recorder source(deviceID(kMicUID), 5, kRate);
    Recorder call(deviceID(ScramblerEngine::kMicrophoneUID), 5, kRate);
    ASSERT_TRUE(call.start());
    ASSERT_TRUE(source.start());
    pump(3500);
    source.stop();
    call.stop();
    engine->stop();

    const auto in = source.samples();
    const auto out = call.samples();
    ASSERT_GT(in.size(), size_t(kRate * 2));
    ASSERT_GT(out.size(), size_t(kRate * 2));
    ASSERT_NE(source.firstHostTime(), 0u);
    ASSERT_NE(call.firstHostTime(), 0u);
    // Put both recordings on the host-time line of their first frames.
    const double offsetFrames = (double(source.firstHostTime()) - double(call.firstHostTime())) * kRate / 1e9;
    std::vector<float> alignedOut;
    // Positive when the microphone's recording began later. If it began 10 ms later, that is
    // 10000000 ns or 480 frames, and the first 480 output frames are dropped. A negative offset
    // pads the output with zeros instead. Afterwards equal positions mean equal host time, so the
    // lag is the delay.
    if (offsetFrames >= 0) {
      alignedOut.assign(out.begin() + std::min<long>(long(offsetFrames), long(out.size())), out.end());
    } else {
      alignedOut.assign(size_t(-offsetFrames), 0.0f);
      alignedOut.insert(alignedOut.end(), out.begin(), out.end());
    }
    // Two steps: loudness envelopes find the rough delay within 300 ms, then the waveforms refine
    // it within 480 frames, or 10 ms, on either side. A lag of 3744 frames would be 78 ms.
    const int coarse = signal_measures::envelopeDelay(in, alignedOut, kRate, int(kRate * 0.3));
    delays[bypass ? 0 : 1] = refinedLag(in, alignedOut, coarse, 480) / kRate * 1000;
    callBuffer = call.bufferFrames();
  }
  std::printf("[ figure ] microphone to virtual microphone: %.1f ms disguised, %.1f ms bypassed, on the "
              "recorder's sample timeline; its callback gets each buffer %u frames later "
              "(status line 48 kHz · 78 ms)\n",
              delays[1], delays[0], callBuffer);
  EXPECT_GT(delays[0], 10.0);
  EXPECT_LT(delays[1], 200.0);
  // The phase vocoder's 2048 frames (43 ms) separate the two; the output
  // ring's fill differs between runs by up to a buffer on either side.
  EXPECT_GT(delays[1] - delays[0], 25.0);
  EXPECT_LT(delays[1] - delays[0], 60.0);
}

namespace {

// Wraps the real chain calls: records their order and fails the one asked for.
struct CallLog {
  // The steps that can be made to fail. Stopping, destroying, fading and enabling outputs are only
  // logged.
  enum Step { format, rate, engine, create, start };
  Step failStep = format;
  int failOccurrence = -1;  // which call of that step fails (0-based); -1 = none
  Float64 failedRate = 0;
  // Counts calls per step over the log's whole life. A second start() on the same engine continues
  // the count instead of beginning at 0.
  std::map<Step, int> seen;
  std::vector<std::string> events;
  // Equal sets mean that each IO proc made was also released. Tests also use the size of `created`
  // as a total over several chains, which relies on ids not being reused.
  std::set<AudioDeviceIOProcID> created;
  std::set<AudioDeviceIOProcID> destroyed;
  // The state last made by the real call, borrowed from the engine and not owned here.
  ScramblerState* dsp = nullptr;
  // Building a chain makes one DSP, so tests read this as the number of chains built, restarts
  // included.
  int engines = 0;
  bool fadedAtFirstStop = false;

  // The count goes up on every call, whichever step is meant to fail. With failStep = rate and
  // failOccurrence = 1, the microphone's read sees 0 and passes, the Feed's sees 1 and fails. A
  // count is never -1, so -1 lets everything through.
  bool failsNow(Step step) { return seen[step]++ == failOccurrence && failStep == step; }

  // The lambdas hold a pointer to this log, so it must outlive the engine that uses them. Tests
  // therefore declare the log before the engine.
  ScramblerEngine::ChainCalls calls() {
    const auto real = ScramblerEngine::ChainCalls::system();
    ScramblerEngine::ChainCalls c;
    c.checkFloat32 = [this, real](AudioObjectID id, bool input) {
      if (failsNow(format)) throw AudioHardwareError("Device does not use 32-bit float samples.");
      real.checkFloat32(id, input);
    };
    c.nominalSampleRate = [this, real](AudioObjectID id) {
      const bool fail = failsNow(rate);
      // A failed read is a bad value, not an exception, so the test picks which implausible rate
      // the engine has to refuse.
      return fail ? failedRate : real.nominalSampleRate(id);
    };
    c.createEngine = [this, real](double r) -> ScramblerState* {
      if (failsNow(engine)) return nullptr;
      ++engines;
      return dsp = real.createEngine(r);
    };
    c.enableOutput = [this, real](ScramblerState* s, unsigned index, unsigned frames, double r) {
      events.push_back("enable " + std::to_string(index) + " " + std::to_string(frames) + " " +
                       std::to_string(int(r)));
      real.enableOutput(s, index, frames, r);
    };
    c.createIOProc = [this, real](AudioDeviceIOProcID* proc, AudioObjectID id, AudioDeviceIOBlock block) {
      // Returns before the real call, so a refused creation leaves no entry in `created` or
      // `events`.
      if (failsNow(create)) return OSStatus(kAudioHardwareIllegalOperationError);
      const OSStatus status = real.createIOProc(proc, id, std::move(block));
      if (status == kAudioHardwareNoError) created.insert(*proc);
      events.push_back("create " + std::to_string(id));
      return status;
    };
    c.startDevice = [this, real](AudioObjectID id, AudioDeviceIOProcID proc) {
      if (failsNow(start)) return OSStatus(kAudioHardwareNotRunningError);
      return real.startDevice(id, proc);
    };
    c.stopDevice = [this, real](AudioObjectID id, AudioDeviceIOProcID proc) {
      if (events.empty() || events.back().rfind("stop", 0) != 0) fadedAtFirstStop = dsp && scrambler_output_faded(dsp);
      events.push_back("stop " + std::to_string(id));
      return real.stopDevice(id, proc);
    };
    c.destroyIOProc = [this, real](AudioObjectID id, AudioDeviceIOProcID proc) {
      // Noted by id, so that a proc destroyed without having been created would also make the two
      // sets differ.
      destroyed.insert(proc);
      events.push_back("destroy " + std::to_string(id));
      return real.destroyIOProc(id, proc);
    };
    c.fadeOut = [this, real](ScramblerState* s) {
      events.push_back("fade");
      real.fadeOut(s);
    };
    return c;
  }
};

}  // namespace

TEST_F(LiveChainTest, EveryStartFailureEndsStoppedWithNoIOProcLeft) {
  using Step = CallLog::Step;
  const std::string nope = std::to_string(kAudioHardwareIllegalOperationError);
  const std::string stop = std::to_string(kAudioHardwareNotRunningError);
  struct Case {
    Step step;
    int occurrence;
    Float64 badRate;
    std::string message;
  };
  // Occurrences follow the order in which the chain asks: formats and rates go microphone, Feed,
  // monitor, while IO procs are created Feed, monitor, input. A change to that order in the engine
  // shifts which message each row gets.
  const Case cases[] = {
      {Step::format, 0, 0, "Device does not use 32-bit float samples."},  // input
      {Step::format, 1, 0, "Device does not use 32-bit float samples."},  // Feed
      {Step::format, 2, 0, "Device does not use 32-bit float samples."},  // monitor
      {Step::rate, 0, 0, "Couldn't read the microphone's sample rate."},
      {Step::rate, 0, 7999, "Couldn't read the microphone's sample rate."},
      {Step::rate, 1, 0, "Couldn't read the sample rate of Ombrelin Feed."},
      {Step::rate, 2, 100, "Couldn't read the sample rate of Test Headphones."},
      {Step::engine, 0, 0, "Could not create the DSP."},
      {Step::create, 0, 0, "Couldn't open audio device (" + nope + ")."},  // Feed
      {Step::create, 1, 0, "Couldn't open audio device (" + nope + ")."},  // monitor
      {Step::create, 2, 0, "Couldn't open audio device (" + nope + ")."},  // input
      {Step::start, 0, 0, "Couldn't start audio device (" + stop + ")."},
      {Step::start, 1, 0, "Couldn't start audio device (" + stop + ")."},
      {Step::start, 2, 0, "Couldn't start audio device (" + stop + ")."},
  };
  for (const Case& c : cases) {
    CallLog log;
    log.failStep = c.step;
    log.failOccurrence = c.occurrence;
    log.failedRate = c.badRate;
    auto engine = makeEngine(log.calls());
    // Without a monitor the third occurrence of a step would not come, and those rows would not
    // fail.
    engine->setMonitorUID(kPhonesUID);
    engine->start();
    const std::string where = "step " + std::to_string(int(c.step)) + " #" + std::to_string(c.occurrence);
    EXPECT_FALSE(engine->running()) << where;
    EXPECT_EQ(engine->errorMessage().value_or("").toStdString(), c.message) << where;
    EXPECT_EQ(log.created, log.destroyed) << where << ": every IO proc made was destroyed";
    EXPECT_FALSE(engine->statusDetail()) << where;
    EXPECT_FALSE(engine->defaults().boolForKey("wasRunning")) << where;
    // The controller is whole again: the next start runs.
    log.failOccurrence = -1;
    engine->start();
    EXPECT_TRUE(engine->running()) << where;
    EXPECT_FALSE(engine->errorMessage()) << where;
    engine->stop();
  }
}

// A rate no device offers is a failed read, wherever it comes from: an
// infinite input rate would reach the output resampler on the IO thread, a
// Feed rate of 1e12 would size a ring of a billion frames.
TEST_F(LiveChainTest, RefusesRatesNoDeviceOffers) {
  // NaN needs its own row because it compares false with every bound, so a check for "too low or
  // too high" would let it through. 7999 and 768001 lie just outside the accepted range.
  const Float64 refused[] = {std::numeric_limits<Float64>::infinity(), 1e12,
                             std::numeric_limits<Float64>::quiet_NaN(), 7999, 768001};
  const std::string messages[] = {"Couldn't read the microphone's sample rate.",
                                  "Couldn't read the sample rate of Ombrelin Feed.",
                                  "Couldn't read the sample rate of Test Headphones."};
  for (int device = 0; device < 3; ++device) {
    for (const Float64 rate : refused) {
      CallLog log;
      log.failStep = CallLog::rate;
      log.failOccurrence = device;  // microphone, Feed, monitor
      log.failedRate = rate;
      auto engine = makeEngine(log.calls());
      engine->setMonitorUID(kPhonesUID);
      engine->start();
      const std::string where = messages[device] + " at " + std::to_string(rate);
      EXPECT_FALSE(engine->running()) << where;
      EXPECT_EQ(engine->errorMessage().value_or("").toStdString(), messages[device]) << where;
      // The input rate is read before the DSP is created and the two output rates after it, so
      // only a refused microphone rate leaves the count at 0.
      EXPECT_EQ(log.engines, device == 0 ? 0 : 1) << where << ": no engine at a refused input rate";
      EXPECT_EQ(log.created, log.destroyed) << where;
    }
  }

  // The bounds are rates a device may offer.
  for (const Float64 rate : {8000.0, 768000.0}) {
    CallLog log;
    log.failStep = CallLog::rate;
    // The third rate read is the monitor's. Only the reported value is replaced; the microphone
    // and the Feed report their real rates.
    log.failOccurrence = 2;
    log.failedRate = rate;
    auto engine = makeEngine(log.calls());
    engine->setMonitorUID(kPhonesUID);
    engine->start();
    EXPECT_TRUE(engine->running()) << rate << ": " << engine->errorMessage().value_or("").toStdString();
    // Output buffer, plus the input buffer converted to the output's rate and rounded up, plus
    // 128. At 8000 Hz that is 256 + 43 + 128 = 427 frames, at 768000 Hz 256 + 4096 + 128 = 4480.
    const auto ring = unsigned(256 + std::ceil(rate * 256 / kRate) + 128);
    EXPECT_NE(std::find(log.events.begin(), log.events.end(),
                        "enable 1 " + std::to_string(ring) + " " + std::to_string(int(rate))),
              log.events.end())
        << rate;
    engine->stop();
  }
}

TEST_F(LiveChainTest, StopFadesOutThenStopsInputMonitorAndMainOutput) {
  CallLog log;
  auto engine = makeEngine(log.calls());
  engine->setMonitorUID(kPhonesUID);
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(600);
  // Forgets the events of starting, so the comparison below covers stopping alone.
  log.events.clear();
  engine->stop();
  const std::string mic = std::to_string(deviceID(kMicUID));
  const std::string phones = std::to_string(deviceID(kPhonesUID));
  const std::string feed = std::to_string(deviceID(ScramblerEngine::kFeedUID));
  const std::vector<std::string> expected{"fade",           "stop " + mic,  "destroy " + mic, "stop " + phones,
                                          "destroy " + phones, "stop " + feed, "destroy " + feed};
  // Compares the whole list, so an extra, missing or swapped call fails. The input goes first, and
  // each device is stopped before its IO proc is destroyed.
  EXPECT_EQ(log.events, expected);
  EXPECT_TRUE(log.fadedAtFirstStop) << "the output reached silence before the input stopped";
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->meters().level(), 0.0f);

  // Stopping again is harmless and calls nothing.
  log.events.clear();
  engine->stop();
  EXPECT_TRUE(log.events.empty());
}

TEST_F(LiveChainTest, BuildsOutputsInChainOrderWithRingsSizedForBothRates) {
  // Done before the engine starts, so this is the rate the chain is built with and no restart is
  // involved.
  hal::SimulatedDevices::update(kPhonesUID, [](hal::SimulatedDeviceConfig& c) { c.nominalRate = 44100; });
  CallLog log;
  auto engine = makeEngine(log.calls());
  engine->setMonitorUID(kPhonesUID);
  engine->start();
  ASSERT_TRUE(engine->running()) << engine->errorMessage().value_or("").toStdString();
  const std::string mic = std::to_string(deviceID(kMicUID));
  const std::string phones = std::to_string(deviceID(kPhonesUID));
  const std::string feed = std::to_string(deviceID(ScramblerEngine::kFeedUID));
  // Ring: the output's buffer plus the input buffer at the output's rate, plus 128.
  const std::vector<std::string> expected{"enable 0 640 48000", "create " + feed, "enable 1 620 44100",
                                          "create " + phones, "create " + mic};
  // The Feed needs 256 + 256 + 128 = 640 frames. For the headphones the input buffer becomes 256 ×
  // 44100 / 48000 = 235.2, rounded up to 236, so 256 + 236 + 128 = 620. The input's IO proc is
  // created last, after both outputs are enabled.
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(engine->statusDetail(), QStringLiteral("48 kHz · 78 ms"));
  engine->stop();
}

TEST_F(LiveChainTest, RoutingAndEngineChangesRestartARunningChainOnlyWhenTheyChange) {
  CallLog log;
  auto engine = makeEngine(log.calls());
  engine->startAutomatically();
  ASSERT_TRUE(engine->running());
  engine->setInputUID(kMicUID);  // the same value: stored, no restart
  EXPECT_EQ(log.engines, 1);
  engine->setMonitorUID(kPhonesUID);
  EXPECT_EQ(log.engines, 2);
  // The first chain made two IO procs, for the Feed and the input; the second made three.
  EXPECT_EQ(log.created.size(), 2u + 3u) << "the new chain has the monitor";
  // A restart caused by a setting must not turn an automatic start into one made by the user.
  EXPECT_TRUE(engine->startedAutomatically());
  engine->setVoiceEngine(ScramblerEngine::VoiceEngineMode::efficient);
  EXPECT_EQ(log.engines, 3);
  engine->setVoiceEngine(ScramblerEngine::VoiceEngineMode::efficient);
  EXPECT_EQ(log.engines, 3);
  EXPECT_TRUE(engine->running());
  EXPECT_TRUE(engine->startedAutomatically());
  // A user start while running only clears the automatic flag.
  engine->start();
  EXPECT_EQ(log.engines, 3);
  EXPECT_FALSE(engine->startedAutomatically());
  engine->stop();
  EXPECT_EQ(log.created, log.destroyed);
}

TEST_F(LiveChainTest, StartWithoutInputOrOutputChangesNothingElse) {
  CallLog log;
  auto engine = makeEngine(log.calls());
  engine->setInputUID("no-such-mic");
  engine->start();
  EXPECT_EQ(engine->errorMessage(), QStringLiteral("Pick a microphone."));
  engine->setInputUID(kMicUID);
  engine->setOutputUID("no-such-output");  // a custom output that is gone
  engine->start();
  EXPECT_EQ(engine->errorMessage(), QStringLiteral("The Ombrelin Microphone isn't available. Try reinstalling it."));
  EXPECT_TRUE(log.events.empty()) << "no IO proc was created";
  // Both refusals come before the DSP is made, so a missing device leaves nothing to take down.
  EXPECT_EQ(log.engines, 0);

  // A hear-yourself output that is absent: the chain runs without it, silently.
  engine->setOutputUID("");
  // Clears the message of the failed start, so the check below speaks only about this one.
  engine->setErrorMessage(std::nullopt);
  engine->setMonitorUID("unplugged-phones");
  engine->start();
  EXPECT_TRUE(engine->running());
  EXPECT_FALSE(engine->errorMessage());
  EXPECT_EQ(log.created.size(), 2u);
  engine->stop();
}

TEST_F(LiveChainTest, PermissionPromptsOnceAndReportsRefusal) {
  auto engine = makeEngine();
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
  // Leaves the prompt open until the test answers it, so the repeated starts meet a request still
  // pending.
  MicrophonePermission::setPromptBehaviour(MicrophonePermission::PromptBehaviour::hold);
  for (int i = 0; i < 5; ++i) {
    engine->start();  // automatic mode asks every half second
    pump(20);
  }
  EXPECT_EQ(MicrophonePermission::promptCount(), 1);
  EXPECT_FALSE(engine->running());
  // The return value is the number of requests answered: one, although start() was called five
  // times.
  EXPECT_EQ(MicrophonePermission::answerPendingRequests(true), 1);
  // No further start() is made here: the granted answer itself has to carry the pending start
  // through.
  EXPECT_TRUE(pumpUntil([&] { return engine->running(); }, 5000));
  engine->stop();

  MicrophonePermission::reset();
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
  MicrophonePermission::setPromptBehaviour(MicrophonePermission::PromptBehaviour::deny);
  engine->start();
  EXPECT_TRUE(pumpUntil([&] { return engine->errorMessage().has_value(); }, 5000));
  EXPECT_EQ(engine->errorMessage(), QStringLiteral("Microphone access was denied."));
  EXPECT_FALSE(engine->running());

  for (auto status : {AVAuthorizationStatus::denied, AVAuthorizationStatus::restricted}) {
    // Without this the message left by the previous round could satisfy the check even if start()
    // reported nothing.
    engine->setErrorMessage(std::nullopt);
    MicrophonePermission::setAuthorizationStatus(status);
    engine->start();
    EXPECT_EQ(engine->errorMessage(),
              QStringLiteral("Allow microphone access in System Settings → Privacy & Security → Microphone."));
    EXPECT_FALSE(engine->running());
  }
  // The permission state is static and shared by the process, so it must not stay refused for the
  // tests that follow.
  MicrophonePermission::reset();
}

TEST_F(LiveChainTest, RateChangesRestartOnceAfterADelay) {
  CallLog log;
  QElapsedTimer sinceChange;  // outlive the engine, whose signals use them
  qint64 restartedAfter = -1;
  auto engine = makeEngine(log.calls());
  engine->setAutoMode(false);  // no recorder listens: automatic mode would stop the chain
  engine->startAutomatically();
  ASSERT_TRUE(engine->running());
  ASSERT_TRUE(engine->startedAutomatically());
  pump(300);  // the first rate check runs
  ASSERT_EQ(log.engines, 1);

  auto setMicRate = [](Float64 rate) {
    return hal::SimulatedDevices::update(kMicUID, [rate](hal::SimulatedDeviceConfig& c) {
      c.nominalRate = rate;
      c.availableRates = {44100, 48000, 48000.4};
    });
  };

  // Within half a hertz: ignored.
  ASSERT_TRUE(setMicRate(48000.4));
  // Waits well past the restart delay, so a restart that was wrongly scheduled would have happened
  // by now.
  pump(500);
  EXPECT_EQ(log.engines, 1);

  // 48 -> 44.1 kHz: one restart, no sooner than the debounce delay.
  sinceChange.start();
  QObject::connect(engine.get(), &ScramblerEngine::runningChanged, [&] {
    // Keeps only the first stop after the change. The restart's stop comes before its new start,
    // and the final engine->stop() must not overwrite the time.
    if (!engine->running() && restartedAfter < 0) restartedAfter = sinceChange.elapsed();
  });
  ASSERT_TRUE(setMicRate(44100));
  ASSERT_TRUE(pumpUntil([&] { return log.engines == 2 && engine->running(); }, 5000));
  // Leaves time for a second restart to show, which the check for exactly one depends on.
  pump(500);
  EXPECT_EQ(log.engines, 2) << "one restart";
  // Timed from just before the rate was changed, so a slow machine can only make the value larger
  // and cannot fail this lower bound.
  EXPECT_GE(restartedAfter, 140);
  EXPECT_TRUE(engine->startedAutomatically()) << "the restart keeps how the chain was started";
  EXPECT_EQ(engine->statusDetail(), QStringLiteral("44.1 kHz · 84 ms"));
  engine->stop();
}

// The watch covers every device of the chain, not only the microphone: the
// restarted chain sizes that output's ring for its new rate.
TEST_F(LiveChainTest, RateChangesOnTheFeedAndTheMonitorRestartAtTheNewRate) {
  struct Case {
    const char* what;
    std::function<bool()> change;
    // The devices keep their rate between cases, so each one has to be set back to 48 kHz.
    std::function<bool()> undo;
    std::string enabled;  // the new chain's output at 44.1 kHz
  };
  auto feedRate = [](Float64 rate) {
    return [rate] { return AudioHardware::setSampleRate(deviceID(ScramblerEngine::kFeedUID), rate); };
  };
  auto phonesRate = [](Float64 rate) {
    return [rate] {
      return hal::SimulatedDevices::update(kPhonesUID, [rate](hal::SimulatedDeviceConfig& c) { c.nominalRate = rate; });
    };
  };
  // Output 0 is the Feed and output 1 the monitor. Both rings come to 256 + 236 + 128 = 620 frames
  // at 44.1 kHz.
  const Case cases[] = {
      {"Feed", feedRate(44100), feedRate(kRate), "enable 0 620 44100"},
      {"monitor", phonesRate(44100), phonesRate(kRate), "enable 1 620 44100"},
  };
  for (const Case& c : cases) {
    CallLog log;
    auto engine = makeEngine(log.calls());
    engine->setAutoMode(false);
    engine->setMonitorUID(kPhonesUID);
    // A call keeps the Microphone, and with it the Feed, at the rate it has.
    ListeningClient call(ScramblerEngine::kMicrophoneUID);
    ASSERT_TRUE(call.start());
    engine->startAutomatically();
    ASSERT_TRUE(engine->running()) << c.what;
    pump(300);  // the first rate check runs
    // An "enable" entry found later must then come from the restarted chain and not from the
    // first.
    log.events.clear();
    ASSERT_TRUE(c.change()) << c.what;
    EXPECT_TRUE(pumpUntil([&] { return log.engines == 2 && engine->running(); }, 5000)) << c.what;
    pump(400);
    EXPECT_EQ(log.engines, 2) << c.what << ": one restart";
    EXPECT_TRUE(engine->startedAutomatically()) << c.what;
    EXPECT_NE(std::find(log.events.begin(), log.events.end(), c.enabled), log.events.end()) << c.what;
    engine->stop();
    call.stop();
    // Undone only after the engine and the call have stopped, so the change back restarts nothing.
    ASSERT_TRUE(c.undo()) << c.what;
  }
}

TEST_F(LiveChainTest, ARateChangeUndoneInTimeDoesNotRestart) {
  CallLog log;
  auto engine = makeEngine(log.calls());
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(300);
  auto setMicRate = [](Float64 rate) {
    return hal::SimulatedDevices::update(kMicUID, [rate](hal::SimulatedDeviceConfig& c) { c.nominalRate = rate; });
  };
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(setMicRate(44100));
  pump(40);  // the listener hears of it and schedules the restart
  ASSERT_TRUE(setMicRate(kRate));
  // Taken before the long wait, so it measures only how late the undo came.
  const qint64 undoneAfter = clock.elapsed();
  pump(600);
  // If the undo came this late, the restart may rightly have begun already, so the count would
  // prove nothing. 120 ms stays below the 140 ms that the restart test sets as the earliest
  // restart.
  if (undoneAfter >= 120) GTEST_SKIP() << "the machine was too slow to undo the change in time";
  EXPECT_EQ(log.engines, 1);
  EXPECT_TRUE(engine->running());
  engine->stop();
}

TEST_F(LiveChainTest, MetersFollowTheEngineAndBypassShowsTheOwnVoice) {
  auto engine = makeEngine();
  engine->setVoice(plainVoice(5));
  LiveMeters& meters = engine->meters();
  float loudest = 0;
  // The level rises and falls with the speech, so the loudest value is collected over the whole
  // run instead of reading one moment.
  const auto watch =
      QObject::connect(&meters, &LiveMeters::levelChanged, [&] { loudest = std::max(loudest, meters.level()); });
  engine->start();
  ASSERT_TRUE(engine->running());
  pump(2500);
  EXPECT_GT(loudest, 0.3f) << "speech shows on the level meter";
  EXPECT_GT(meters.inPitch(), 60.0f);
  // Entries of 0 are unvoiced and would pull the median down, so they are left out. With an even
  // count it takes the upper of the two middle values: 100, 110, 120 and 130 give 120. A history
  // with no voice gives 0.
  auto voicedMedian = [](const QList<float>& history) {
    std::vector<float> voiced;
    for (float f : history)
      if (f > 0) voiced.push_back(f);
    if (voiced.empty()) return 0.0f;
    std::nth_element(voiced.begin(), voiced.begin() + long(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
  };
  // A shift of +5 should give a ratio near 1.33, so 1.1 leaves wide room for estimation errors. It
  // still fails if the output trace is unvoiced, as its median is then 0.
  EXPECT_GT(voicedMedian(meters.outHistory()), voicedMedian(meters.inHistory()) * 1.1f)
      << "the disguised voice is higher";
  const auto voicedIn = std::count_if(meters.inHistory().begin(), meters.inHistory().end(), [](float f) { return f > 0; });
  EXPECT_GT(voicedIn, 10) << "30 pushes a second over 2.5 s";
  EXPECT_GT(std::accumulate(meters.bands().begin(), meters.bands().end(), 0.0f), 0.0f);

  int differing = 0;
  for (int i = 0; i < 180; ++i) differing += meters.outHistory()[i] != meters.inHistory()[i];
  EXPECT_GT(differing, 0) << "disguised, the two traces differ";

  engine->setBypass(true);
  // At 30 pushes a second, 1.2 s adds about 36 entries at the end of the history. The last 30 of
  // the 180, checked below, were therefore all pushed after bypass was set.
  pump(1200);
  for (int i = 150; i < 180; ++i)
    EXPECT_EQ(meters.outHistory()[i], meters.inHistory()[i]) << "bypassed output pitch is the input's";

  // The handler writes to a local that is destroyed before the engine, so it is cut off before the
  // engine stops and goes away.
  QObject::disconnect(watch);
  engine->stop();
  // Stopping clears the history to 180 zeros instead of emptying it, so its length stays the same
  // for whoever draws it.
  EXPECT_EQ(meters.inHistory(), QList<float>(180, 0.0f));
  EXPECT_EQ(meters.level(), 0.0f);
}
