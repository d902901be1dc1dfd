#pragma once
// Shared set-up of the panel's page tests: the engine controller's
// environment (temporary HOME and configuration, a HAL folder with the built
// plug-in) under an offscreen QApplication, and a fixture with a controller,
// a navigation and the theme on a fresh defaults suite. Each test executable
// includes this header from exactly one file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "Visuals.h"

// fontconfig keeps its caches until exit on purpose. Read by LeakSanitizer.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace panel_test {

class PanelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root_->isValid());
    qputenv("HOME", root_->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (root_->path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (root_->path() + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (root_->path() + "/cache").toUtf8());
    const QString hal = root_->path() + "/hal";
    ASSERT_TRUE(QDir().mkpath(hal));
    ASSERT_TRUE(QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), hal + "/OmbrelinMic.driver"));
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", hal.toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "panel_test";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process: static fonts and tokens outlive tests.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  void TearDown() override { root_.reset(); }
  QString root() const { return root_->path(); }

 private:
  std::unique_ptr<QTemporaryDir> root_;
};

inline PanelEnvironment* const environment =
    static_cast<PanelEnvironment*>(::testing::AddGlobalTestEnvironment(new PanelEnvironment));

// A microphone and speakers; the plug-in adds its Feed and Microphone.
inline void useDefaultHardware() {
  hal::SimulatedDeviceConfig mic;
  mic.name = "Desk Mic";
  mic.uid = "test.mic";
  mic.transportType = kAudioDeviceTransportTypeUSB;
  mic.inputChannels = 1;
  mic.source = hal::SampleSource::tone(180);
  hal::SimulatedDeviceConfig speakers;
  speakers.name = "Speakers";
  speakers.uid = "test.speakers";
  speakers.transportType = kAudioDeviceTransportTypeBuiltIn;
  speakers.outputChannels = 2;
  hal::SimulatedDevices::configure({mic, speakers}, "test.mic", "test.speakers");
}

class PanelFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    useDefaultHardware();
    engine = newEngine(probe.calls());
    engine->setAutoMode(false);
    themes = std::make_unique<ThemeSettings>(*defaults, false);
  }
  void TearDown() override {
    engine.reset();
    EngineFixture::TearDown();
  }

  // A top-level window of the panel's width holding `w`, shown and active,
  // so that window shortcuts reach it.
  template <typename W>
  W* show(W* w) {
    host = std::make_unique<QWidget>();
    host->setFixedWidth(320);
    w->setParent(host.get());
    w->setFixedWidth(320);
    host->resize(320, std::max(100, w->sizeHint().height()));
    host->show();
    w->show();
    QApplication::setActiveWindow(host.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
    return w;
  }

  static void press(QWidget* target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(target->window(), static_cast<Qt::Key>(key), mods);
    QCoreApplication::processEvents();
  }

  std::unique_ptr<ScramblerEngine> engine;
  std::unique_ptr<ThemeSettings> themes;
  PanelNavigation nav;
  std::unique_ptr<QWidget> host;
};

}  // namespace panel_test
