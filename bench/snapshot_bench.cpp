// Prints how long the snapshot mode takes: the whole run of the application's
// executable (start to exit), and the time of each rendered state, read from
// the pictures' modification times (each is written as soon as its state is
// drawn). A panel state lets the event loop settle for 1 s, the glyph sheet
// for 0.3 s; the rest is building, laying out, drawing and writing. Settings
// in a temporary home, simulated devices. Figures only.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home, out;
  if (!home.isValid() || !out.isValid()) return 1;
  const QString hal = home.filePath("hal");
  QDir().mkpath(hal);
  QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), hal + "/OmbrelinMic.driver");

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_CACHE_HOME", home.filePath("cache"));
  env.insert("OMBRELIN_HAL_PLUGIN_DIR", hal);
  env.insert("OMBRELIN_AUDIO_BACKEND", "simulated");
  env.insert("OMBRELIN_SNAPSHOT", out.path());
  QProcess snapshot;
  snapshot.setProcessEnvironment(env);
  snapshot.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  const auto started = fs::file_time_type::clock::now();
  clock.start();
  snapshot.start(QStringLiteral(OMBRELIN_APP_EXECUTABLE), {});
  if (!snapshot.waitForFinished(600'000)) return 1;
  const double total = clock.nsecsElapsed() / 1e9;

  struct Picture {
    std::string name;
    fs::file_time_type written;
  };
  std::vector<Picture> pictures;
  for (const auto& entry : fs::directory_iterator(out.path().toStdString()))
    pictures.push_back({entry.path().filename().string(), entry.last_write_time()});
  std::sort(pictures.begin(), pictures.end(), [](const Picture& a, const Picture& b) { return a.written < b.written; });

  std::printf("snapshot mode: exit status %d, %zu files, total %.2f s\n", snapshot.exitCode(), pictures.size(), total);
  if (pictures.empty()) return 0;
  std::printf("%-36s %10s\n", "file (in the order written)", "ms");
  auto previous = started;
  double panels = 0;
  int panelCount = 0;
  for (const Picture& p : pictures) {
    const double ms = std::chrono::duration<double, std::milli>(p.written - previous).count();
    previous = p.written;
    std::printf("%-36s %10.1f\n", p.name.c_str(), ms);
    if (p.name != "voices.png" && p.name.rfind("mark-", 0) != 0 && &p != &pictures.front()) {
      panels += ms;
      ++panelCount;
    }
  }
  const double startUp =
      std::chrono::duration<double, std::milli>(pictures.front().written - started).count() - 1000.0;
  std::printf("start-up before the first state (its 1 s settle taken off): %.1f ms\n", startUp);
  if (panelCount > 0)
    std::printf("panel states after the first: %d, mean %.1f ms each, of which %.1f ms beyond the 1 s settle\n",
                panelCount, panels / panelCount, panels / panelCount - 1000.0);
  return 0;
}
