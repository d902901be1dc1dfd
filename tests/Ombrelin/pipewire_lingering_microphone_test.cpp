// "Ombrelin Microphone" outlives the application: a call recording from it
// while the application is killed, relaunched by its watchdog, stopped,
// started by hand and quit from its panel never hears the raw microphone.
// The application's own executable runs in a private PipeWire session on a
// private X server; two recorders run all along, one on "Ombrelin
// Microphone", one on the real microphone.
//
// Only what holds under any load is judged: the recording never matches the
// microphone (peak normalised cross-correlation per second, searched over
// ±200 ms), it is silent while no Ombrelin runs, and each run is heard.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PipeWireSession.h"

using pipewire_session::Session;
using pipewire_session::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMicrophoneUID = "LumbrovaskelinMic_UID";
constexpr const char* kMicName = "test_microphone";
constexpr const char* kExecutable = OMBRELIN_APP_EXECUTABLE;
constexpr int kRate = 48000;

std::vector<float> readMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> mono;
  if (f == nullptr || info.samplerate != kRate) {
    if (f != nullptr) sf_close(f);
    return mono;
  }
  std::vector<float> all(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  for (sf_count_t i = 0; i < info.frames; ++i) mono.push_back(all[size_t(i) * size_t(info.channels)]);
  return mono;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Our executable's processes in the session `runtime` whose arguments hold
// `argument` (and not the watchdog's). Others, of tests running beside, are
// never touched.
std::vector<pid_t> applicationsWith(const std::string& runtime, const std::string& argument, bool watchdogs = false) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = pid_t(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 0 || ended(pid)) continue;
    const std::string cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      const size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.empty() || args[0] != kExecutable) continue;
    const std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
    if (environ.find(std::string("XDG_RUNTIME_DIR=") + runtime + '\0') == std::string::npos) continue;
    if ((std::find(args.begin(), args.end(), "--watchdog") != args.end()) != watchdogs) continue;
    if (argument.empty() || std::find(args.begin(), args.end(), argument) != args.end()) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Decimated to 8 kHz by 6-sample means: the lag search stays cheap and a raw
// copy still correlates near 1 at its offset.
std::vector<float> decimated(const std::vector<float>& v) {
  std::vector<float> out(v.size() / 6);
  for (size_t i = 0; i < out.size(); ++i) {
    float sum = 0;
    for (size_t k = 0; k < 6; ++k) sum += v[i * 6 + k];
    out[i] = sum / 6;
  }
  return out;
}

// The largest |normalised cross-correlation| of `a`'s second w (8 kHz
// samples) with `b` shifted by up to ±maxLag.
double peakCorrelation(const std::vector<float>& a, const std::vector<float>& b, size_t start, size_t w,
                       long maxLag) {
  double aa = 0;
  for (size_t i = start; i < start + w; ++i) aa += double(a[i]) * a[i];
  if (aa < 1e-12) return 0;
  double best = 0;
  for (long lag = -maxLag; lag <= maxLag; ++lag) {
    const long from = long(start) + lag;
    if (from < 0 || size_t(from) + w > b.size()) continue;
    double ab = 0, bb = 0;
    for (size_t i = 0; i < w; ++i) {
      const double y = b[size_t(from) + i];
      ab += double(a[start + i]) * y;
      bb += y * y;
    }
    if (bb > 1e-12) best = std::max(best, std::abs(ab) / std::sqrt(aa * bb));
  }
  return best;
}

class LingeringMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.start()) << session.why();
    const std::string root = session.folder() + "/app";
    for (const char* sub : {"", "/home", "/config", "/data", "/cache", "/hal"})
      ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0);
    ASSERT_EQ(symlink(OMBRELIN_PLUGIN_BUNDLE, (root + "/hal/OmbrelinMic.driver").c_str()), 0);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("OMBRELIN_HAL_PLUGIN_DIR", (root + "/hal").c_str(), 1);
    // A real display, with no tray: the panel opens as a window, whose Quit
    // the test presses.
    const std::string displayFile = session.folder() + "/display";
    ASSERT_NE(session.spawn({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" +
                                             displayFile + "'"}),
              0);
    ASSERT_TRUE(waitFor([&] { return readText(displayFile).find('\n') != std::string::npos; }, 30000));
    std::string display = readText(displayFile);
    display = ":" + display.substr(0, display.find('\n'));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    ASSERT_NE(session.virtualMicrophone(kMicName, "Test Microphone"), 0);
    const std::string speech = session.folder() + "/speech.wav";
    ASSERT_EQ(session.run({"sox", std::string(OMBRELIN_SOURCE_DIR) + "/tests/audio/arctic-20s.wav", "-r", "48000",
                           speech}),
              0);
    ASSERT_NE(session.spawn({"sh", "-c", "while pw-play --target " + std::string(kMicName) + "_in '" + speech +
                                             "'; do :; done"}),
              0);
  }
  void TearDown() override {
    // Whatever runs of ours is left (a failed assertion midway), by its id.
    // The watchdogs first, or they would relaunch what is killed.
    for (pid_t pid : applicationsWith(session.folder() + "/runtime", "", true)) kill(pid, SIGKILL);
    for (pid_t pid : ours("")) kill(pid, SIGKILL);
    session.stop();
  }

  // Whether our feed runs and our chain captures the microphone.
  bool chainRuns() { return session.hasNode(std::string(kMicrophoneUID) + ".feed") && session.hasNode("ombrelin.capture"); }
  bool noneOfOursRuns() {
    return ours("").empty() && !session.hasNode(std::string(kMicrophoneUID) + ".feed");
  }
  std::string whatRuns() {
    std::string s = "processes:";
    for (pid_t pid : ours("")) s += " " + std::to_string(pid);
    return s + (session.hasNode(std::string(kMicrophoneUID) + ".feed") ? "; a feed node" : "; no feed node");
  }

  std::vector<pid_t> ours(const std::string& argument) {
    return applicationsWith(session.folder() + "/runtime", argument);
  }

  double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  Session session;
};

}  // namespace

TEST_F(LingeringMicrophone, ACallNeverHearsTheRawMicrophoneWhileOmbrelinDiesRestartsAndQuits) {
  const pid_t first = session.spawn({kExecutable});
  ASSERT_NE(first, 0);
  ASSERT_TRUE(waitFor([&] { return session.hasNode(kMicrophoneUID); }, 20000)) << "the node is published";

  const std::string recorded = session.folder() + "/call.wav", reference = session.folder() + "/microphone.wav";
  const pid_t call = session.spawn({"pw-record", "--target", kMicrophoneUID, "--rate", "48000", "--channels", "1",
                                    recorded});
  const pid_t microphone =
      session.spawn({"pw-record", "--target", kMicName, "--rate", "48000", "--channels", "1", reference});
  const Clock::time_point t0 = Clock::now();
  // [from, to] in seconds since t0: while each run is heard, and while none runs.
  std::vector<std::pair<double, double>> heard, silent;

  // The call starts the chain (automatic mode).
  ASSERT_TRUE(waitFor([&] { return chainRuns(); }, 30000)) << "the call starts the chain";
  double up = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  heard.emplace_back(up, since(t0));

  // Killed: the watchdog relaunches it, which picks the chain up again.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(waitFor([&] { return !(relaunched = ours("--recovered")).empty(); }, 30000))
      << "the watchdog relaunches it";
  ASSERT_TRUE(waitFor([&] { return chainRuns(); }, 30000)) << "the relaunch runs the chain";
  up = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  heard.emplace_back(up, since(t0));

  // A clean stop: no relaunch, and the call hears silence.
  ASSERT_EQ(kill(relaunched.front(), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return noneOfOursRuns(); }, 30000)) << "it quits; " << whatRuns();
  double down = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(ours("").empty()) << "a clean quit is not relaunched";
  EXPECT_TRUE(session.hasNode(kMicrophoneUID)) << "the node stays";
  silent.emplace_back(down, since(t0));

  // Started by hand, then quit from its panel (the window's Ctrl+Q).
  const pid_t again = session.spawn({kExecutable});
  ASSERT_NE(again, 0);
  ASSERT_TRUE(waitFor([&] { return chainRuns(); }, 30000)) << "the new run finds the node and runs the chain";
  up = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  heard.emplace_back(up, since(t0));
  const std::string window = session.folder() + "/window";
  ASSERT_TRUE(waitFor([&] {
    return session.run({"sh", "-c", "xdotool search --onlyvisible --pid " + std::to_string(again) + " > '" + window +
                                        "'"}) == 0;
  }, 20000)) << "the panel's window shows";
  const std::string id = readText(window).substr(0, readText(window).find('\n'));
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", id}), 0);
  ASSERT_EQ(session.run({"xdotool", "key", "ctrl+q"}), 0);
  ASSERT_TRUE(waitFor([&] { return ended(again) && noneOfOursRuns(); }, 30000)) << "the panel's Quit quits; " << whatRuns();
  down = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  silent.emplace_back(down, since(t0));
  EXPECT_TRUE(ours("").empty()) << "a quit is not relaunched";

  Session::end(call);
  Session::end(microphone);
  const std::vector<float> out = readMono(recorded), in = readMono(reference);
  ASSERT_GT(out.size(), size_t(kRate) * 10) << "the call recorded";
  ASSERT_GT(in.size(), size_t(kRate) * 10);

  // Every second of the call, against the microphone over ±200 ms.
  const std::vector<float> a = decimated(out), b = decimated(in);
  constexpr size_t kWindow = 8000;
  double worst = 0;
  for (size_t s = 0; s + kWindow <= a.size(); s += kWindow) {
    const double c = peakCorrelation(a, b, s, kWindow, 1600);
    worst = std::max(worst, c);
    EXPECT_LT(c, 0.5) << "the call matches the raw microphone in second " << s / kWindow;
  }
  std::printf("highest correlation with the microphone in any second: %.3f\n", worst);

  // Samples of the call at `t` seconds after t0. The recorder started just
  // before t0, so its clock runs a little ahead: the spans judged below keep a
  // second clear of each end.
  auto peakBetween = [&](double from, double to) {
    float peak = 0;
    const size_t begin = size_t(std::max(0.0, from) * kRate), end = std::min(out.size(), size_t(to * kRate));
    for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::abs(out[i]));
    return peak;
  };
  for (const auto& [from, to] : silent) {
    const float peak = peakBetween(from + 1, to - 1);
    EXPECT_LT(peak, 1e-4f) << "silent while no Ombrelin runs, " << from << " s to " << to << " s";
  }
  for (const auto& [from, to] : heard) {
    const float peak = peakBetween(from + 0.5, to);
    EXPECT_GT(peak, 0.02f) << "the disguised voice while Ombrelin runs, " << from << " s to " << to << " s";
  }
}
