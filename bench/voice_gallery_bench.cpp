// Prints how long the natural-voice gallery takes to show with a personal
// gallery of 12, 100 and 1,000 voices, and how often it decodes the stored
// gallery to do so. Offscreen, settings in a temporary folder. Figures only.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include "Foundation/UserDefaults.h"
#include "NaturalVoices.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "VoiceGallery.h"

int main(int argc, char** argv) {
  QTemporaryDir home;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    qputenv(v, (home.path() + "/" + v).toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  auto defaults = UserDefaults::suite(QStringLiteral("bench.gallery"));
  ScramblerEngine engine(*defaults);
  PanelNavigation nav;

  for (int voices : {12, 100, 1000}) {
    VoiceSetup::Result result;
    for (int i = 0; i < voices; ++i) {
      PersonalVoice voice;
      voice.id = QStringLiteral("x%1").arg(i);
      voice.name = QStringLiteral("Voice %1").arg(i);
      voice.description = QStringLiteral("Tested on you");
      voice.index = i;
      voice.hide = 0.1f;
      result.voices.push_back(voice);
    }
    NaturalVoices::savePersonal(result);
    auto gallery = std::make_unique<VoiceGallery>(engine, nav);
    const quint64 before = NaturalVoices::personalDecodeCount();
    QElapsedTimer clock;
    clock.start();
    gallery->show();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    std::printf("%5d voices: shown in %8.1f ms, %llu decodes of the stored gallery\n", voices, ms,
                static_cast<unsigned long long>(NaturalVoices::personalDecodeCount() - before));
  }
  return 0;
}
