// Prints the gaps of a long call on PipeWire, each with the counters that
// moved around it, so that every gap has a named cause. A private PipeWire
// session; a virtual microphone that this program feeds with clear speech
// (flite), looped; the application's controller in-process; a recorder of
// "Ombrelin Microphone".
//
// A gap is an exact-zero run of 2 ms or more with speech on both sides (20 ms
// each side above -40 dBFS), or a sample jump above 0.15 full scale that
// stands out from the steps around it (2.5 times the largest within 1 ms:
// the Natural voice's own high band moves that fast; the talker's own
// largest jump is printed beside them). The counters:
//   engine  output 0's underruns / silent (pre-rolled) frames / overruns and
//           dropped frames, and the Natural voice's concealed frames;
//   feed    the published node's read position started again (frames jumped);
//   skip    an IO thread skipped ahead (frames left out);
//   late    an IO thread handed over output for a time already gone.
//
// Usage: call_gaps_bench [efficient|natural] [seconds]
//        (defaults: efficient, $OMBRELIN_CALL_SECONDS or 600)
//        call_gaps_bench [efficient|natural]-starts [count]
//        (count automatic starts of 2.5 s each: how each call's first 30 ms
//        compare with its steady level)
#include <pipewire/pipewire.h>
#include <sndfile.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "AVFoundation/MicrophonePermission.h"
#include "AppResources.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/HostTime.h"
#include "Foundation/UserDefaults.h"
#include "NaturalModel.h"
#include "PipeWireChainSession.h"
#include "PrivateHome.h"
#include "ScramblerEngine.h"

namespace {

namespace fs = std::filesystem;
using pipewire_session::monoStream;

constexpr double kRate = 48000;
constexpr int kMinZeroRun = 96;      // 2 ms
constexpr int kSpeechSide = 960;     // 20 ms each side of a zero run
constexpr float kSpeechRms = 0.01f;  // -40 dBFS
constexpr float kJump = 0.15f;
constexpr size_t kSpliceSide = 48;  // 1 ms each side
constexpr float kSpliceRatio = 2.5f;

const char* kSentences =
    "Good morning everyone. Thanks for joining the call today. Let's start with the quarterly numbers, "
    "which look better than we expected. Sales grew in every region, and the new product line is selling well. "
    "Next, I would like to talk about the hiring plan for the second half of the year. "
    "We need two more engineers and one designer. Any questions so far? Great, let's move on.";

// Has flite write a WAV file, then turns it into the loop that Probe::play repeats. An empty
// result stands for failure, and main gives up on it; play divides by the size, so it must not get
// an empty source.
std::vector<float> speech(const fs::path& folder) {
  const fs::path wav = folder / "speech.wav";
  const std::string command = "flite -t \"" + std::string(kSentences) + "\" -o " + wav.string();
  if (std::system(command.c_str()) != 0) return {};
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr || info.frames <= 0) return {};
  std::vector<float> raw(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, raw.data(), info.frames);
  sf_close(f);
  // Mono, at 48 kHz (linear interpolation is plenty for a test talker),
  // peaking at 0.5, with a microphone's faint noise so pauses are not zeros.
  std::vector<float> mono(size_t(info.frames));
  // Keeps the first channel of each interleaved frame and ignores the others.
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = raw[i * size_t(info.channels)];
  // Input samples per output sample. For a 16 kHz file it is 1/3: output sample 4 lies at x =
  // 1.333, a third of the way from input 1 to input 2.
  const double step = double(info.samplerate) / kRate;
  std::vector<float> out(size_t(double(mono.size()) / step));
  for (size_t i = 0; i < out.size(); ++i) {
    const double x = double(i) * step;
    const size_t k = size_t(x);
    // Both indices are clamped, so past the last input sample the interpolation runs between that
    // sample and itself.
    const float a = mono[std::min(k, mono.size() - 1)], b = mono[std::min(k + 1, mono.size() - 1)];
    out[i] = a + float(x - double(k)) * (b - a);
  }
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  // The fixed seed gives each run the same noise, so runs stay comparable.
  std::mt19937 noise(7);
  std::uniform_real_distribution<float> hiss(-3e-4f, 3e-4f);
  for (float& v : out) v = v * (peak > 0 ? 0.5f / peak : 1.0f) + hiss(noise);
  // A second of pause before the loop starts again, as a talker breathes.
  out.resize(out.size() + size_t(kRate), 0.0f);
  // The gap search takes exact zeros as lost audio, so the pause needs noise too. At about 0.00017
  // RMS it stays well below kSpeechRms and does not pass for speech in the source.
  for (size_t i = out.size() - size_t(kRate); i < out.size(); ++i) out[i] = hiss(noise);
  return out;
}

// Shared by the two stream callbacks and the main thread. play() alone advances the read position,
// and record() alone fills the recording and the stamps. The main thread sizes both vectors before
// the streams exist, and reads only as far as the two atomic counts. Resizing them while a stream
// runs would pull the memory away from under record().
struct Probe {
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  spa_hook playerHook{}, recorderHook{};
  const std::vector<float>* source = nullptr;
  size_t played = 0;
  std::vector<float> recorded;  // reserved up front: the callback never allocates
  std::atomic<size_t> recordedCount{0};
  std::vector<std::pair<size_t, UInt64>> stamps;  // (first recorded index, host time) per buffer
  std::atomic<size_t> stampCount{0};
  std::atomic<bool> recording{false};

  void play() {
    pw_buffer* b = pw_stream_dequeue_buffer(player);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    uint32_t frames = d.maxsize / sizeof(float);
    // A request of 0 means the stream gives no preference, and the whole buffer is filled. With
    // room for 1024 frames and a request of 256, only 256 are written.
    if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    // The position counts on and the modulo wraps it, so the talk loops whatever the buffer sizes
    // are.
    for (uint32_t i = 0; i < frames; ++i) out[i] = (*source)[played++ % source->size()];
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    // The size is in bytes, and it tells the receiver how much of the buffer is valid.
    d.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(player, b);
  }

  void record() {
    pw_buffer* b = pw_stream_dequeue_buffer(recorder);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const auto* in = static_cast<const float*>(d.data);
    const uint32_t frames = d.chunk->size / sizeof(float);
    // While not recording, the buffer is still taken and given back, so the stream keeps flowing
    // and recording can begin in the middle of it.
    if (recording.load() && in != nullptr) {
      const size_t at = recordedCount.load(std::memory_order_relaxed);
      const size_t n = std::min<size_t>(frames, recorded.size() - at);
      const size_t s = stampCount.load(std::memory_order_relaxed);
      // Pairs the index of this buffer's first sample with its time of arrival. When the stamps
      // run out the audio is still recorded, and hostAt counts on from the last stamp.
      if (s < stamps.size()) {
        stamps[s] = {at, mach_absolute_time()};
        stampCount.store(s + 1, std::memory_order_release);
      }
      std::copy_n(in, n, recorded.begin() + long(at));
      // Stored after the copy with release order, so a thread that sees the new count also sees
      // the samples below it.
      recordedCount.store(at + n, std::memory_order_release);
    }
    pw_stream_queue_buffer(recorder, b);
  }
};

// Every counter the chain has, at one moment.
struct Counters {
  UInt64 host = 0;
  unsigned overruns = 0, dropped = 0, underruns = 0, silent = 0, concealed = 0;
  hal::IOCounterValues io;
};

// Takes one snapshot. The counters are running totals, so only the difference of two snapshots
// says anything about a gap. With a null dsp the engine's counters stay 0 and the server's are
// still read.
Counters read(ScramblerState* dsp) {
  Counters c;
  c.host = mach_absolute_time();
  if (dsp != nullptr) {
    scrambler_output_glitches(dsp, 0, &c.overruns, &c.dropped, &c.underruns, &c.silent);
    c.concealed = scrambler_neural_underrun_frames(dsp);
  }
  c.io = hal::AudioServer::shared().ioCounters();
  return c;
}

// Turns the difference of two snapshots into text, a first and b later. Underruns going from 3 to
// 5 with silent from 100 to 612 give " engine-underrun 2 (silent 512 fr)". Each part starts with a
// space, so they can be joined directly and put after a colon.
std::string moved(const Counters& a, const Counters& b) {
  char text[512];
  std::string out;
  auto add = [&](bool on, const char* format, auto... values) {
    if (!on) return;
    std::snprintf(text, sizeof text, format, values...);
    out += text;
  };
  add(b.underruns != a.underruns, " engine-underrun %u (silent %u fr)", b.underruns - a.underruns,
      b.silent - a.silent);
  add(b.overruns != a.overruns, " engine-overrun %u (dropped %u fr)", b.overruns - a.overruns, b.dropped - a.dropped);
  add(b.concealed != a.concealed, " worker-late %u fr", b.concealed - a.concealed);
  add(b.io.feedResyncs != a.io.feedResyncs, " feed-resync %llu (%llu fr)",
      (unsigned long long)(b.io.feedResyncs - a.io.feedResyncs),
      (unsigned long long)(b.io.feedResyncFrames - a.io.feedResyncFrames));
  add(b.io.skipAheads != a.io.skipAheads, " io-skip %llu (%llu fr)",
      (unsigned long long)(b.io.skipAheads - a.io.skipAheads),
      (unsigned long long)(b.io.skippedFrames - a.io.skippedFrames));
  add(b.io.lateCycles != a.io.lateCycles, " io-late %llu (%llu fr)",
      (unsigned long long)(b.io.lateCycles - a.io.lateCycles),
      (unsigned long long)(b.io.lateFrames - a.io.lateFrames));
  return out.empty() ? " none of ours" : out;
}

// Waits while Qt events go on being handled on this thread, which a plain sleep would hold up. The
// time is checked once per pass, so the wait can run over by a pass, and work in each() comes on
// top.
void pump(int ms, const std::function<void()>& each = {}) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (each) each();
    QThread::msleep(2);
  }
}

// Covers from up to but not including to, and gives 0 for an empty range. The bounds are not
// checked against the vector, so callers have to keep within it. The sum is a double because a
// long call adds up millions of small squares.
float rms(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return to > from ? float(std::sqrt(e / double(to - from))) : 0.0f;
}

// Lays out what the Natural voice needs: the two model packages, a marker file and the voices. It
// has to run before the engine is told to load that voice.
bool installNaturalVoice(const fs::path& root) {
  const fs::path models = NaturalModel::modelsFolder().toStdString();
  std::error_code error;
  fs::create_directories(models, error);
  for (const char* name : {"OmbrelinVC_40ms_fp32", "OmbrelinVC_40ms_fp16"})
    fs::copy(fs::path(OMBRELIN_MODELS_DIR) / (std::string(name) + ".mlpackage"),
             models / (std::string(name) + ".mlpackage"), fs::copy_options::recursive, error);
  std::FILE* marker = std::fopen(NaturalModel::marker().toStdString().c_str(), "w");
  if (marker == nullptr) return false;
  // The marker holds the current model version as plain decimal text, without a line end.
  std::fprintf(marker, "%lld", (long long)NaturalModel::kCurrentVersion);
  std::fclose(marker);
  fs::create_directories(root / "resources", error);
  fs::copy(OMBRELIN_VOICES_DIR, root / "resources" / "Voices", fs::copy_options::recursive, error);
  AppResources::setFolderOverride(QString::fromStdString((root / "resources").string()));
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "efficient";
  // A search from position 0 only tests the prefix, so both "natural" and "natural-starts" match.
  const bool natural = mode.rfind("natural", 0) == 0;
  // "natural-starts" / "efficient-starts": N short calls instead of one long one.
  const int starts = mode.find("-starts") != std::string::npos ? std::max(1, argc > 2 ? std::atoi(argv[2]) : 5) : 0;
  int seconds = 600;
  if (const char* env = std::getenv("OMBRELIN_CALL_SECONDS")) seconds = std::atoi(env);
  // The argument wins over the environment variable. Text that is not a number gives 0, which the
  // minimum below lifts to 5 seconds.
  if (argc > 2 && starts == 0) seconds = std::atoi(argv[2]);
  seconds = std::max(seconds, 5);
  // The starts are recorded one after another into the same buffer: 0.3 s of
  // pause and 2.5 s of call each.
  constexpr int kStartMs = 300 + 2500;
  // Rounded up to whole seconds: 3 starts take 8400 ms, which makes 9 s. The buffer gets 5 s more,
  // since each pump may run a little over.
  if (starts > 0) seconds = (starts * kStartMs + 999) / 1000;

  PrivateHome home;
  const fs::path folder = home.path().toStdString();
  if (usePrivateHalFolder(home, OMBRELIN_PLUGIN_BUNDLE).isEmpty()) {
    std::fprintf(stderr, "no private home\n");
    return 1;
  }
  if (natural && !installNaturalVoice(folder)) {
    std::fprintf(stderr, "the natural voice could not be installed\n");
    return 1;
  }
  QCoreApplication app(argc, argv);

  const std::vector<float> talk = speech(folder);
  if (talk.empty()) {
    std::fprintf(stderr, "flite made no speech\n");
    return 1;
  }
  float referenceJump = 0;
  for (size_t i = 1; i < talk.size(); ++i) referenceJump = std::max(referenceJump, std::abs(talk[i] - talk[i - 1]));

  pipewire_session::ChainSession session("bench_microphone", "Bench Microphone");
  if (!session.start()) {
    std::fprintf(stderr, "%s\n", session.why().c_str());
    return 1;
  }
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::authorized);
  auto defaults = UserDefaults::suite(QStringLiteral("call.gaps.bench"));
  std::atomic<ScramblerState*> dsp{nullptr};
  ChainCalls calls;
  // Keeps a copy of the engine pointer so that read() can ask for its counters. The hook must be
  // set before calls is moved into the engine. dsp is declared ahead of the engine and so outlives
  // it, which keeps the captured reference valid.
  calls.createEngine = [&dsp](double rate) {
    ScramblerState* s = scrambler_create(rate);
    dsp.store(s);
    return s;
  };
  ScramblerEngine engine(*defaults, std::move(calls));
  engine.setAutoMode(false);
  engine.setInputUID(QStringLiteral("bench_microphone"));
  if (natural) {
    engine.setVoiceEngine(ScramblerEngine::VoiceEngineMode::natural);
    QElapsedTimer wait;
    // Loading needs the event loop, hence pump instead of a sleep, for two minutes at most.
    wait.start();
    while (engine.neural() == nullptr && wait.elapsed() < 120000) pump(50);
    if (engine.neural() == nullptr) {
      std::fprintf(stderr, "the natural voice did not load: %s\n", engine.neuralError().value_or("").toStdString().c_str());
      return 1;
    }
  }

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("bench", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_start(loop);
  Probe probe;
  probe.source = &talk;
  probe.recorded.assign(size_t(kRate * (seconds + 5)), 0.0f);
  // One stamp for each 64 frames of room, enough as long as buffers are not smaller than that. A
  // 600 s call gets 453750 stamps for 29040000 samples.
  probe.stamps.assign(size_t(kRate * (seconds + 5) / 64), {0, 0});
  // Static because PipeWire keeps a pointer to the table, not a copy, for as long as the listener
  // is attached. The same holds for the recorder's table.
  static const pw_stream_events playerEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = [](void* p) { static_cast<Probe*>(p)->play(); };
    return e;
  }();
  static const pw_stream_events recorderEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = [](void* p) { static_cast<Probe*>(p)->record(); };
    return e;
  }();
  // The loop's thread is already running, so calls on the core and the streams from this thread
  // have to hold its lock.
  pw_thread_loop_lock(loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  probe.player = monoStream(core, "bench talker", "bench_microphone_in", false, probe, probe.playerHook, playerEvents);
  pw_thread_loop_unlock(loop);
  // Both streams, the connection and the loop, once the measuring is over.
  auto closeStreams = [&] {
    // Streams go before their core, and both under the lock. The lock is given up before the stop,
    // because the stop waits for the loop's thread, which may need it. Both streams must exist by
    // then, so this is called only after the recorder was made.
    pw_thread_loop_lock(loop);
    pw_stream_destroy(probe.player);
    pw_stream_destroy(probe.recorder);
    pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  };

  if (starts > 0) {
    // Each start heard from its first sample: the recorder already listens.
    pw_thread_loop_lock(loop);
    probe.recorder = monoStream(core, "bench call", ScramblerEngine::kMicrophoneUID, true, probe,
                                probe.recorderHook, recorderEvents);
    pw_thread_loop_unlock(loop);
    pump(1500);
    probe.recording.store(true);
    std::printf("Starts through a private PipeWire session: %s voice, %d starts, %s-frame quanta\n",
                natural ? "Natural" : "Efficient", starts, pipewire_session::kLatency);
    for (int k = 0; k < starts; ++k) {
      pump(300);
      // Marks where this start begins in the common recording, so the time to the first sound
      // includes what the chain needs to come up.
      const size_t at = probe.recordedCount.load();
      engine.startAutomatically();
      pump(2500);
      const size_t end = probe.recordedCount.load();
      // Read before the stop, which would end the running state.
      const bool ran = engine.running();
      engine.stop();
      // A start is measured only with at least 1 s recorded out of its 2.5 s; otherwise the reason
      // is printed and the next one follows.
      if (!ran || end - at < size_t(kRate)) {
        std::printf("  start %d: %s (%.2f s recorded)\n", k + 1,
                    ran ? "the recorder heard too little" : "the chain did not start",
                    double(end - at) / kRate);
        continue;
      }
      // Looks for the first sample of 0.001 or more, which is -60 dBFS. If there is none, first
      // equals end, the loops below have nothing to do and both peaks stay 0.
      size_t first = at;
      while (first < end && std::abs(probe.recorded[first]) < 1e-3f) ++first;
      // 0.03 s is 1440 samples, cut short at the end of this start's recording.
      const size_t early = std::min(end, first + size_t(0.03 * kRate));
      float earlyPeak = 0, steadyPeak = 0;
      int earlyJumps = 0;
      size_t firstJump = 0;
      for (size_t i = first; i < early; ++i) {
        earlyPeak = std::max(earlyPeak, std::abs(probe.recorded[i]));
        // The test for i > 0 keeps the look back inside the buffer, here and in the printout. The
        // count is raised after the comparison, so firstJump keeps the first jump only.
        if (i > 0 && std::abs(probe.recorded[i] - probe.recorded[i - 1]) > 0.25f && earlyJumps++ == 0) firstJump = i;
      }
      if (earlyJumps > 0)
        std::printf("    first jump %.2f ms after the first sound: %.3f -> %.3f\n",
                    double(firstJump - first) / kRate * 1000, probe.recorded[firstJump - 1], probe.recorded[firstJump]);
      // The steady level leaves out the first half second after the first sound, 24000 samples, so
      // the onset does not set the peak it is compared with.
      for (size_t i = std::min(end, first + size_t(0.5 * kRate)); i < end; ++i)
        steadyPeak = std::max(steadyPeak, std::abs(probe.recorded[i]));
      std::printf("  start %d: first sound %.1f ms after the start; first 30 ms peak %.3f with %d jumps above "
                  "0.25; steady peak %.3f\n",
                  k + 1, double(first - at) / kRate * 1000, earlyPeak, earlyJumps, steadyPeak);
    }
    probe.recording.store(false);
    closeStreams();
    return 0;
  }

  engine.start();
  pump(500);
  if (!engine.running()) {
    std::fprintf(stderr, "the chain did not start: %s\n", engine.errorMessage().value_or("").toStdString().c_str());
    return 1;
  }
  pw_thread_loop_lock(loop);
  probe.recorder = monoStream(core, "bench call", ScramblerEngine::kMicrophoneUID, true, probe, probe.recorderHook,
                              recorderEvents);
  pw_thread_loop_unlock(loop);
  pump(3500);  // links settle, the resampler's warm-up ends

  std::vector<Counters> history;
  history.reserve(size_t(seconds) * 25 + 100);
  // One snapshot before the recording and one after it enclose the call, so cause() and hostAt()
  // can rely on history not being empty.
  history.push_back(read(dsp.load()));
  probe.recording.store(true);
  QElapsedTimer sampleTimer;
  sampleTimer.start();
  pump(seconds * 1000, [&] {
    // A snapshot about every 40 ms makes 25 a second, which is what the reserve above counts on.
    // It is also the precision with which a counter can be tied to a gap.
    if (sampleTimer.elapsed() >= 40) {
      sampleTimer.restart();
      history.push_back(read(dsp.load()));
    }
  });
  probe.recording.store(false);
  // The last snapshot and the status texts are taken before engine.stop(), while the engine behind
  // dsp is still there.
  history.push_back(read(dsp.load()));
  const std::string status = engine.statusDetail().value_or("").toStdString();
  const QString notice = engine.notice().value_or(QString());
  engine.stop();

  // Ends the callbacks before the recording is read below.
  closeStreams();

  const size_t count = probe.recordedCount.load();
  const std::vector<float>& y = probe.recorded;
  const size_t stampCount = probe.stampCount.load();
  // Turns a recorded index into host time: the last stamp at or before it, plus the frames since.
  // With stamps at 0, 512 and 1024, index 700 takes the one at 512 and adds 188 frames, about 3.92
  // ms. An index before the first stamp gets the time of the first snapshot.
  auto hostAt = [&](size_t index) {
    auto it = std::upper_bound(probe.stamps.begin(), probe.stamps.begin() + long(stampCount), index,
                               [](size_t i, const std::pair<size_t, UInt64>& s) { return i < s.first; });
    if (it == probe.stamps.begin()) return history.front().host;
    --it;
    return it->second + UInt64(double(index - it->first) / kRate * 1e9);
  };
  // The counters' change from shortly before a gap was heard (the chain is
  // about 100 ms deep) until just after.
  auto cause = [&](size_t index) {
    const UInt64 t = hostAt(index);
    // The test keeps the unsigned subtraction from wrapping for times below 400 ms.
    const UInt64 from = t > 400'000'000u ? t - 400'000'000u : 0, to = t + 60'000'000u;
    size_t a = 0, b = history.size() - 1;
    // Picks the last snapshot at or before the window and the first at or after it, or the ends of
    // the history where there is none. With snapshots each 40 ms and a gap at 1000 ms, those at
    // 600 and 1080 ms are compared. Gaps closer together than the window can show the same counter
    // changes.
    for (size_t i = 0; i < history.size(); ++i) {
      if (history[i].host <= from) a = i;
      if (history[i].host >= to) {
        b = i;
        break;
      }
    }
    return moved(history[a], history[b]);
  };

  std::printf("Call through a private PipeWire session: %s voice, %d s, %s-frame quanta\n",
              natural ? "Natural" : "Efficient", seconds, pipewire_session::kLatency);
  std::printf("  status line: %s%s%s\n", status.c_str(), notice.isEmpty() ? "" : "; notice: ",
              notice.toStdString().c_str());
  float peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(y[i]));
  std::printf("  recorded %.1f s, peak %.3f, rms %.4f; the talker's own largest sample jump %.3f\n",
              double(count) / kRate, peak, rms(y, 0, count), referenceJump);
  int zeroGaps = 0, jumps = 0;
  double worstGap = 0;
  // Goes through the recording run by run: a run of zeros is measured in full and then jumped
  // over, so it is reported once.
  for (size_t i = 0; i < count;) {
    if (y[i] != 0.0f) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < count && y[j] == 0.0f) ++j;
    const size_t run = j - i;
    // The length and position tests come first, because they keep both rms ranges inside the
    // recording. Zeros within 20 ms of either end, or next to a pause, are therefore not reported.
    if (run >= size_t(kMinZeroRun) && i >= size_t(kSpeechSide) && j + size_t(kSpeechSide) <= count &&
        rms(y, i - kSpeechSide, i) > kSpeechRms && rms(y, j, j + kSpeechSide) > kSpeechRms) {
      ++zeroGaps;
      worstGap = std::max(worstGap, double(run) / kRate * 1000);
      std::printf("  %8.3f s  zero run %6.1f ms:%s\n", double(i) / kRate, double(run) / kRate * 1000,
                  cause(i).c_str());
    }
    i = j;
  }
  for (size_t i = 1; i < count; ++i) {
    const float step = std::abs(y[i] - y[i - 1]);
    if (step <= kJump) continue;
    // A splice stands out from the voice's own steps around it.
    float around = 0;
    // The lower bound is at least 1, so y[k - 1] exists: i = 10 starts at 1, i = 100 at 52. The
    // step at i itself is left out, or it would be compared with itself.
    for (size_t k = std::max<size_t>(i, kSpliceSide + 1) - kSpliceSide; k < std::min(count, i + kSpliceSide); ++k)
      if (k != i) around = std::max(around, std::abs(y[k] - y[k - 1]));
    // With 0.1 as the largest step nearby, a jump of 0.3 passes the 0.25 needed and is reported.
    // With 0.15 nearby it would need 0.375 and counts as the voice's own movement.
    if (step < kSpliceRatio * around) continue;
    ++jumps;
    std::printf("  %8.3f s  jump %.3f (%.3f -> %.3f):%s\n", double(i) / kRate, step, y[i - 1], y[i],
                cause(i).c_str());
    i += size_t(kRate / 100);  // one report per 10 ms
  }
  const Counters& first = history.front();
  const Counters& last = history.back();
  std::printf("  %d zero runs during speech (longest %.1f ms), %d sample jumps above %.2f\n", zeroGaps, worstGap,
              jumps, kJump);
  // Compares the first and last snapshots, so it also shows counters that moved without an audible
  // gap.
  std::printf("  counters over the call:%s\n", moved(first, last).c_str());
  return 0;
}
