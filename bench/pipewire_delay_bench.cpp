// Prints the end-to-end delay of the live chain on PipeWire, from a virtual
// microphone to a recorder of "Ombrelin Microphone", at 48 kHz, next to the
// figure the status line shows: for the Efficient and the Natural voice, at
// 256- and 1,024-frame quanta; and the CPU our process uses while each call
// runs. Starts its own private PipeWire session.
//
// The player and the recorder are two streams of this program on the same
// graph: a tone burst written into the microphone's sink side at graph tick T
// and first heard from "Ombrelin Microphone" at tick T' is T' - T frames late
// (ticks on the monotonic clock).
// The quantum is forced through the session's settings metadata.
//
// Usage: pipewire_delay_bench [seconds per run]   (default 20)
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include "AVFoundation/MicrophonePermission.h"
#include "Foundation/UserDefaults.h"
#include "NaturalModel.h"
#include "PipeWireSession.h"
#include "ScramblerEngine.h"

namespace {

constexpr double kRate = 48000;
// Besides spacing the bursts, half of this value, 24,000 frames or 500 ms, is both the silence
// required before an onset counts and the longest delay that can be paired with a burst. A longer
// real delay would need a larger spacing.
constexpr int kBurstEvery = 48000;  // one burst a second
constexpr int kBurstFrames = 9600;   // 200 ms of tone
// The tone peaks at 0.4, so at unchanged level it reaches 0.023 at its frame 2 and 0.035 at frame
// 3. Detection then adds about three frames, well under 0.1 ms; a chain that lowers the level or
// fades in adds more.
constexpr float kThreshold = 0.03f;

// The start of the cycle a stream's process callback runs in, in frames of
// the monotonic clock. Each stream's graph ticks count from its own driver's
// start: the published microphone and the virtual one need not share one.
int64_t ticksOf(pw_stream* stream) {
  pw_time t{};
  pw_stream_get_time_n(stream, &t, sizeof t);
  // The time is in nanoseconds and becomes frames: 2,000,000,000 ns at 48 kHz is tick 96,000.
  // Player and recorder ticks can be subtracted because both come from this one clock.
  return int64_t(double(t.now) * kRate / 1e9);
}

// Shared between main() and the two process callbacks, which PipeWire runs on its real-time
// thread. The vectors carry no lock; the measuring flag is the gate. main() clears them before
// raising it, and reads them after lowering it and waiting 300 ms.
struct Probe {
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  spa_hook playerHook{}, recorderHook{};
  // Runs on through silence and from one run to the next, so burst positions do not restart with a
  // measurement. One second holds exactly 220 cycles of the 220 Hz tone, so each full burst starts
  // at phase zero.
  int64_t played = 0;                 // frames written
  std::vector<int64_t> burstTicks;    // tick of each burst's first frame (player)
  std::vector<int64_t> heardTicks;    // tick of each onset heard (recorder)
  // Frames below the threshold since the last loud one. The tone's own zero crossings add about
  // five at a time, far from the 24,000 an onset needs.
  int64_t quietFrames = 0;
  std::atomic<bool> measuring{false};

  void play() {
    pw_buffer* b = pw_stream_dequeue_buffer(player);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    uint32_t frames = d.maxsize / sizeof(float);
    // A request of zero means PipeWire suggests no size, and the whole buffer is filled.
    if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    const int64_t tick = ticksOf(player);
    for (uint32_t i = 0; i < frames; ++i, ++played) {
      const int64_t phase = played % kBurstEvery;
      // The tick belongs to the cycle's first frame, so the burst's place in the buffer is added:
      // frame 100 of a cycle at tick 96,000 gives 96,100. If measuring rises in the middle of a
      // burst, the rest of the tone sounds but no tick is stored, as phase 0 has passed.
      if (phase == 0 && measuring.load() && burstTicks.size() < 10000) burstTicks.push_back(tick + i);
      out[i] = phase < kBurstFrames && measuring.load()
                   ? 0.4f * float(std::sin(2 * std::numbers::pi * 220.0 * double(played) / kRate))
                   : 0.0f;
    }
    d.chunk->offset = 0;
    d.chunk->stride = sizeof(float);
    d.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(player, b);
  }

  void record() {
    pw_buffer* b = pw_stream_dequeue_buffer(recorder);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const auto* in = static_cast<const float*>(d.data);
    const uint32_t frames = d.chunk->size / sizeof(float);
    const int64_t tick = ticksOf(recorder);
    // A buffer without mapped data is skipped here but still queued back below, since the stream
    // would otherwise run out of buffers.
    for (uint32_t i = 0; in != nullptr && i < frames; ++i) {
      if (std::abs(in[i]) < kThreshold) {
        ++quietFrames;
        continue;
      }
      // Takes the first loud frame after more than 500 ms of quiet. As main() resets the count
      // when a run begins, a burst heard within the first half second is not stored as an onset,
      // and pairedDelays() then finds no partner for it.
      if (quietFrames > kBurstEvery / 2 && measuring.load() && heardTicks.size() < 10000)
        heardTicks.push_back(tick + i);
      quietFrames = 0;
    }
    pw_stream_queue_buffer(recorder, b);
  }
};

// Creates and connects one stream; the caller holds the thread loop's lock. The probe goes along
// as listener data, which the process lambdas cast back. The hook and the events table are kept by
// address and must outlive the stream.
pw_stream* monoStream(pw_core* core, const char* name, const char* target, bool capture, Probe& probe,
                      spa_hook& hook, const pw_stream_events& events) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           capture ? "Capture" : "Playback", PW_KEY_TARGET_OBJECT, target,
                                           PW_KEY_NODE_LATENCY, pipewire_session::kLatency, nullptr);
  pw_stream* s = pw_stream_new(core, name, props);
  pw_stream_add_listener(s, &hook, &events, &probe);
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = uint32_t(kRate);
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  // Offering a single format, mono 32-bit float at 48 kHz, is what lets play() and record() treat
  // the mapped buffer as a plain float array.
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(s, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                    PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return s;
}

// User plus system time of the whole process, so the PipeWire threads, the Qt loop and the bench's
// own two streams are counted along with the engine.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits while still delivering Qt events, which a plain sleep would hold back. The short sleep
// keeps the wait from spinning and inflating the CPU figure. It can overrun by some milliseconds,
// so main() measures the real time that passed.
void pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

// The generated natural-voice models where an install leaves them.
bool installNaturalVoice() {
  const QString models = NaturalModel::modelsFolder();
  for (const QString& package : {QStringLiteral("OmbrelinVC_40ms_fp32.mlpackage"), QStringLiteral("OmbrelinVC_40ms_fp16.mlpackage"),
                                QStringLiteral("OmbrelinSpeaker_fp16.mlpackage")}) {
    const QString from = QStringLiteral(OMBRELIN_SOURCE_DIR "/resources/Models/") + package;
    if (!QDir().mkpath(models + "/" + package)) return false;
    for (const QString& file : QDir(from).entryList(QDir::Files))
      if (!QFile::copy(from + "/" + file, models + "/" + package + "/" + file)) return false;
  }
  // Written last, so the marker exists only once the copies above have succeeded.
  QFile marker(NaturalModel::marker());
  return marker.open(QIODevice::WriteOnly) && marker.write("2\n") == 2;
}

// Results of one run, delays in milliseconds and ascending. An empty status marks a run that was
// skipped or did not start.
struct Figures {
  std::vector<double> delays;
  std::string status;
  size_t bursts = 0, onsets = 0;
  double cpuPercent = 0;
};

// Pairs each burst with the first onset heard after it, within a burst period.
std::vector<double> pairedDelays(const Probe& probe) {
  std::vector<double> delays;
  size_t h = 0;
  // Both lists ascend in time, so one index moving forward is enough. Onsets earlier than the
  // burst are dropped, such as the tail of a burst cut by the start of measuring. A burst at
  // 100,000 with an onset at 102,400 gives 2,400 frames, or 50 ms. If the next onset is 24,000
  // frames away or more, the burst counts as unheard and adds no delay.
  for (int64_t sent : probe.burstTicks) {
    while (h < probe.heardTicks.size() && probe.heardTicks[h] < sent) ++h;
    if (h < probe.heardTicks.size() && probe.heardTicks[h] - sent < kBurstEvery / 2)
      delays.push_back(double(probe.heardTicks[h] - sent) / kRate * 1000.0);
  }
  std::sort(delays.begin(), delays.end());
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  // Declared first so that it is destroyed last, after the session and the engine that work inside
  // it. The variables below are set before those objects exist, which keeps settings and models
  // out of the user's real home.
  QTemporaryDir root;
  qputenv("HOME", root.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (root.path() + "/data").toUtf8());
  qputenv("XDG_CACHE_HOME", (root.path() + "/cache").toUtf8());
  const std::filesystem::path hal = (root.path() + "/hal").toStdString();
  std::filesystem::create_directories(hal);
  std::filesystem::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal / "OmbrelinMic.driver");
  qputenv("OMBRELIN_HAL_PLUGIN_DIR", QByteArray::fromStdString(hal.string()));
  QCoreApplication app(argc, argv);

  pipewire_session::Session session;
  if (!session.start()) {
    std::fprintf(stderr, "%s\n", session.why().c_str());
    return 1;
  }
  if (session.virtualMicrophone("bench_microphone", "Bench Microphone") == 0) {
    std::fprintf(stderr, "the virtual microphone did not appear\n");
    return 1;
  }
  const bool natural = installNaturalVoice();
  if (!natural) std::fprintf(stderr, "the natural voice could not be installed: Efficient only\n");
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::authorized);
  auto defaults = UserDefaults::suite(QStringLiteral("pipewire.delay.bench"));
  ScramblerEngine engine(*defaults);
  engine.setAutoMode(false);
  engine.setInputUID(QStringLiteral("bench_microphone"));

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("bench", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_start(loop);
  // The loop's thread is running from here on, so PipeWire objects are touched from this thread
  // only under the lock.
  pw_thread_loop_lock(loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  Probe probe;
  // Static because the stream keeps a pointer to the table rather than a copy.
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
  // The player stays connected through all the runs and sends silence between measurements; the
  // recorder is made anew for each one.
  probe.player = monoStream(core, "bench player", "bench_microphone_in", false, probe, probe.playerHook, playerEvents);
  pw_thread_loop_unlock(loop);

  struct Run {
    ScramblerEngine::VoiceEngineMode voice;
    int quantum;
    Figures figures;
  };
  std::vector<Run> runs;
  for (const auto voice : {ScramblerEngine::VoiceEngineMode::efficient, ScramblerEngine::VoiceEngineMode::natural})
    for (const int quantum : {256, 1024}) runs.push_back({voice, quantum, {}});

  for (Run& run : runs) {
    const bool isNatural = run.voice == ScramblerEngine::VoiceEngineMode::natural;
    if (isNatural && !natural) continue;
    // The chain is down while quantum and voice change, so it starts with both already in place.
    engine.stop();
    session.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(run.quantum)});
    engine.setVoiceEngine(run.voice);
    // Loading gets up to 60 s. A model that is still not ready is caught by the check after the
    // start, not here.
    QElapsedTimer loading;
    loading.start();
    while (isNatural && (engine.neuralLoading() || engine.neural() == nullptr) && loading.elapsed() < 60000) pump(50);
    engine.start();
    pump(500);
    // Comparing the voice in use with the one asked for keeps a run from being reported under the
    // wrong name.
    if (!engine.running() || engine.usingNeural() != isNatural) {
      std::fprintf(stderr, "the %s chain did not start: %s\n", isNatural ? "natural" : "efficient",
                   engine.errorMessage().value_or("").toStdString().c_str());
      continue;
    }
    // The recorder comes and goes with the call, as a call's recorder would.
    pw_thread_loop_lock(loop);
    probe.recorder = monoStream(core, "bench recorder", ScramblerEngine::kMicrophoneUID, true, probe,
                                probe.recorderHook, recorderEvents);
    pw_thread_loop_unlock(loop);
    pump(1500);  // links settle
    // Cleared while measuring is still false, so the callbacks add nothing to the vectors
    // meanwhile. Raising the flag has to come last.
    probe.burstTicks.clear();
    probe.heardTicks.clear();
    probe.quietFrames = 0;
    probe.measuring.store(true);
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    pump(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double wallSeconds = double(wall.elapsed()) / 1000.0;
    probe.measuring.store(false);
    pump(300);
    pw_thread_loop_lock(loop);
    pw_stream_destroy(probe.recorder);
    spa_hook_remove(&probe.recorderHook);
    probe.recorder = nullptr;
    pw_thread_loop_unlock(loop);
    run.figures.delays = pairedDelays(probe);
    // Read before stop(), while the status still describes the running chain.
    run.figures.status = engine.statusDetail().value_or("").toStdString();
    run.figures.bursts = probe.burstTicks.size();
    run.figures.onsets = probe.heardTicks.size();
    // 2 s of CPU over 20 s of wall time gives 10 %. Several busy threads can take it above 100.
    run.figures.cpuPercent = 100.0 * cpu / wallSeconds;
    engine.stop();
  }

  pw_thread_loop_lock(loop);
  pw_stream_destroy(probe.player);
  pw_core_disconnect(core);
  // The lock is released before the stop, because the stop waits for the loop's thread, which
  // needs that lock to finish. The context goes before the loop it was built on.
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);

  std::printf("PipeWire live chain at 48 kHz, %d s a run: end-to-end delay from a virtual microphone to a recorder "
              "of Ombrelin Microphone, next to the status line\n",
              seconds);
  std::printf("  %-10s %-8s %-28s %-26s %s\n", "voice", "quantum", "measured (median, min-max)", "status line",
              "CPU of this process");
  for (const Run& run : runs) {
    const char* voice = run.voice == ScramblerEngine::VoiceEngineMode::natural ? "Natural" : "Efficient";
    const Figures& f = run.figures;
    if (f.status.empty()) {
      std::printf("  %-10s %-8d (not run)\n", voice, run.quantum);
      continue;
    }
    char measured[64];
    // The delays are sorted, so the ends are minimum and maximum and the middle index is the
    // median. For an even count it is the upper of the two middle values: index 10 of 20.
    if (f.delays.empty())
      std::snprintf(measured, sizeof measured, "none of %zu bursts (%zu onsets)", f.bursts, f.onsets);
    else
      std::snprintf(measured, sizeof measured, "%.1f ms (%.1f-%.1f, n=%zu)", f.delays[f.delays.size() / 2],
                    f.delays.front(), f.delays.back(), f.delays.size());
    std::printf("  %-10s %-8d %-28s %-26s %.1f %% of one core\n", voice, run.quantum, measured, f.status.c_str(),
                f.cpuPercent);
  }
  return 0;
}
