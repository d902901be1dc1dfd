// Prints the end-to-end delay of the live chain on PipeWire, from a virtual
// microphone to a recorder of "Ombrelin Microphone", at 48 kHz with 256-frame
// quanta, next to the figure the status line shows; and the CPU our process
// uses while the call runs. Starts its own private PipeWire session.
//
// The player and the recorder are two streams of this program on the same
// graph: a tone burst written into the microphone's sink side at graph tick T
// and first heard from "Ombrelin Microphone" at tick T' is T' - T frames late.
//
// Usage: pipewire_delay_bench [seconds]   (default 20)
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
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
#include "PipeWireSession.h"
#include "ScramblerEngine.h"

namespace {

constexpr double kRate = 48000;
constexpr int kBurstEvery = 48000;  // one burst a second
constexpr int kBurstFrames = 9600;   // 200 ms of tone
constexpr float kThreshold = 0.03f;

// Ticks of the graph clock for the cycle a stream's process callback runs in.
int64_t ticksOf(pw_stream* stream) {
  pw_time t{};
  pw_stream_get_time_n(stream, &t, sizeof t);
  return int64_t(t.ticks);
}

struct Probe {
  pw_stream* player = nullptr;
  pw_stream* recorder = nullptr;
  spa_hook playerHook{}, recorderHook{};
  int64_t played = 0;                 // frames written
  std::vector<int64_t> burstTicks;    // graph tick of each burst's first frame (player)
  std::vector<int64_t> heardTicks;    // graph tick of each onset heard (recorder)
  int64_t quietFrames = 0;
  std::atomic<bool> measuring{false};

  void play() {
    pw_buffer* b = pw_stream_dequeue_buffer(player);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    uint32_t frames = d.maxsize / sizeof(float);
    if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    const int64_t tick = ticksOf(player);
    for (uint32_t i = 0; i < frames; ++i, ++played) {
      const int64_t phase = played % kBurstEvery;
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
    for (uint32_t i = 0; in != nullptr && i < frames; ++i) {
      if (std::abs(in[i]) < kThreshold) {
        ++quietFrames;
        continue;
      }
      if (quietFrames > kBurstEvery / 2 && heardTicks.size() < 10000) heardTicks.push_back(tick + i);
      quietFrames = 0;
    }
    pw_stream_queue_buffer(recorder, b);
  }
};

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
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(s, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                    PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return s;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  QTemporaryDir root;
  qputenv("HOME", root.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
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
  MicrophonePermission::setAuthorizationStatus(AVAuthorizationStatus::authorized);
  auto defaults = UserDefaults::suite(QStringLiteral("pipewire.delay.bench"));
  ScramblerEngine engine(*defaults);
  engine.setAutoMode(false);
  engine.setInputUID(QStringLiteral("bench_microphone"));
  engine.start();
  pump(500);
  if (!engine.running()) {
    std::fprintf(stderr, "the chain did not start: %s\n", engine.errorMessage().value_or("").toStdString().c_str());
    return 1;
  }

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("bench", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_start(loop);
  pw_thread_loop_lock(loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  Probe probe;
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
  probe.player = monoStream(core, "bench player", "bench_microphone_in", false, probe, probe.playerHook, playerEvents);
  probe.recorder = monoStream(core, "bench recorder", ScramblerEngine::kMicrophoneUID, true, probe,
                              probe.recorderHook, recorderEvents);
  pw_thread_loop_unlock(loop);

  pump(1500);  // links settle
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
  pw_stream_destroy(probe.player);
  pw_stream_destroy(probe.recorder);
  pw_core_disconnect(core);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);

  // Pair each burst with the first onset heard after it, within a burst period.
  std::vector<double> delays;
  size_t h = 0;
  for (int64_t sent : probe.burstTicks) {
    while (h < probe.heardTicks.size() && probe.heardTicks[h] < sent) ++h;
    if (h < probe.heardTicks.size() && probe.heardTicks[h] - sent < kBurstEvery / 2)
      delays.push_back(double(probe.heardTicks[h] - sent) / kRate * 1000.0);
  }
  std::sort(delays.begin(), delays.end());
  const std::string status = engine.statusDetail().value_or("").toStdString();
  engine.stop();
  std::printf("PipeWire live chain, 48 kHz, %s-frame quanta, %d s\n", pipewire_session::kLatency, seconds);
  if (delays.empty()) {
    std::printf("  no burst came through (%zu sent, %zu onsets)\n", probe.burstTicks.size(), probe.heardTicks.size());
  } else {
    std::printf("  end-to-end delay, virtual microphone -> recorder of Ombrelin Microphone: median %.1f ms, "
                "min %.1f, max %.1f (n=%zu of %zu bursts)\n",
                delays[delays.size() / 2], delays.front(), delays.back(), delays.size(), probe.burstTicks.size());
  }
  std::printf("  status line: %s\n", status.c_str());
  std::printf("  CPU of this process during the call: %.1f %% of one core (%.2f s over %.1f s; includes the "
              "bench's own two streams)\n",
              100.0 * cpu / wallSeconds, cpu, wallSeconds);
  return 0;
}
