// The model layer's LibTorch module as the application meets it: never
// linked by the executable, never loaded by a process on the Efficient voice,
// and, where it can't be opened, a load failure with a sentence that leaves
// the call on the Efficient voice. The same holds for FFmpeg, which only the
// audio decoder module links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "CoreAudio/SimulatedDevices.h"
#include "CoreML/MLModel.h"
#include "CoreML/ModelRuntime.h"
#include "EngineFixture.h"
#include "NaturalModel.h"
#include "ScramblerEngine.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = ScramblerEngine::VoiceEngineMode;

// A namespace-scope initializer runs before main, so the call is made before any test starts; the
// pointer itself is not read in this file.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

// Runs the Qt loop until `done` holds; the bound only stops a hung test.
bool waitFor(const std::function<bool()>& done) {
  // processEvents returns at once when nothing is pending, so the short sleep keeps the loop from
  // spinning. The condition is tested once more after the bound, so a result that arrives during
  // the last pass still counts.
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 120'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return done();
}

// Whether a library whose file name starts with `prefix` is mapped here.
bool mapped(const std::string& prefix) {
  // Each line of the maps file ends with the path of the mapped file, if it has one. Anonymous
  // mappings have no slash and are skipped. For "/opt/lib/libc10.so" and the prefix "libc10", the
  // six characters after the last slash are compared and match.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}
bool libTorchMapped() { return mapped("libtorch") || mapped("libc10"); }
bool ffmpegMapped() { return mapped("libavcodec") || mapped("libavformat"); }

class ModelRuntime : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(home_.isValid());
    setenv("XDG_DATA_HOME", qPrintable(home_.filePath("data")), 1);
    setenv("XDG_CACHE_HOME", qPrintable(home_.filePath("cache")), 1);
    useHardware({simulatedDevice("Test Microphone", "test-mic", 1, 0)}, "test-mic");
  }
  // Jobs on the global pool finish first, so none is still running when the library path changes,
  // the base fixture goes down or home_ is deleted.
  void TearDown() override {
    QThreadPool::globalInstance()->waitForDone();
    model_runtime::setLibraryPathForTesting({});
    EngineFixture::TearDown();
  }

  // The generated natural voice in place, as an install leaves it.
  void installModels() {
    const QString models = NaturalModel::modelsFolder();
    for (const QString package : {"OmbrelinVC_40ms_fp32.mlpackage", "OmbrelinSpeaker_fp16.mlpackage"}) {
      const QString source = QStringLiteral(OMBRELIN_MODELS_DIR "/") + package;
      ASSERT_TRUE(QDir().mkpath(models + "/" + package));
      // entryList gives bare names of the top-level files only. QFile::copy refuses to overwrite,
      // so the target has to be fresh.
      for (const QString& file : QDir(source).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(source + "/" + file, models + "/" + package + "/" + file));
    }
    // The marker comes last, after every model file is in place; leaving the function closes it
    // and flushes the text.
    QFile marker(NaturalModel::marker());
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("2\n");
  }

  QTemporaryDir home_;
};

TEST_F(ModelRuntime, AModuleThatCannotBeOpenedFailsTheLoadWithASentenceAndTheCallRunsEfficient) {
  // The Frameworks folder is never created inside the new temporary folder, so this path cannot
  // exist.
  const fs::path missing = fs::path(home_.path().toStdString()) / "Frameworks" / model_runtime::kLibraryName;
  model_runtime::setLibraryPathForTesting(missing);
  // The tail after the path is the dynamic loader's own wording, so this comparison depends on the
  // C library and its message language.
  const std::string sentence = "The model runtime couldn’t be loaded: " + missing.string() +
                               ": cannot open shared object file: No such file or directory.";
  const fs::path package = fs::path(OMBRELIN_MODELS_DIR) / "OmbrelinVC_40ms_fp32.mlpackage";
  try {
    MLModel::compileModel(package, fs::path(home_.path().toStdString()) / "Out.mlmodelc");
    // Reached only when nothing was thrown. An exception of another type passes the handler below
    // and fails the test too.
    ADD_FAILURE() << "compiled without the runtime";
  } catch (const MLModelError& error) {
    EXPECT_EQ(error.what(), sentence);
  }

  // With the model files present, the missing library is what stops the load, and the engine's
  // error must carry the same sentence behind its own prefix.
  installModels();
  auto engine = newManualEngine();
  engine->setVoiceEngine(Mode::natural);
  ASSERT_TRUE(waitFor([&] { return !engine->neuralLoading(); }));
  const QString failure = "Couldn’t load the natural voice: " + QString::fromStdString(sentence);
  EXPECT_EQ(engine->neuralError(), failure);
  EXPECT_EQ(engine->neural(), nullptr);
  engine->start();
  ASSERT_TRUE(waitFor([&] { return engine->running(); }));
  EXPECT_FALSE(engine->usingNeural());
  EXPECT_EQ(engine->notice(), failure);
  engine->stop();
  // The mapping check covers the whole process, so it holds only while no earlier test has opened
  // a model. In definition order, the test that opens one comes after this.
  EXPECT_FALSE(libTorchMapped());
}

TEST_F(ModelRuntime, LibTorchIsMappedOnlyOnceAModelIsOpened) {
  auto engine = newManualEngine();
  engine->setVoiceEngine(Mode::efficient);
  engine->start();
  ASSERT_TRUE(waitFor([&] { return engine->running(); }));
  engine->stop();
  EXPECT_FALSE(libTorchMapped());
  EXPECT_FALSE(ffmpegMapped());

  // The check sees it once it is there.
  QTemporaryDir cache;
  // The cache folder is declared before the model, so it is destroyed after it and the compiled
  // files outlast their user.
  MLModel model(MLModel::compileModel(fs::path(OMBRELIN_MODELS_DIR) / "OmbrelinVC_40ms_fp32.mlpackage",
                                      fs::path(cache.path().toStdString()) / "Out.mlmodelc"));
  EXPECT_TRUE(libTorchMapped());
}

TEST(ModelRuntimeLinkage, TheExecutableNeedsNeitherLibTorchNorFFmpegAndTheModulesDo) {
  // Reads the dynamic section without loading the file, and lists direct dependencies only.
  // "Shared library: [libX.so.1]" is cut after the bracket to "libX.so.1]", then before the
  // closing one to "libX.so.1". The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  const auto needed = [](const QString& file) {
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {"-d", file});
    EXPECT_TRUE(readelf.waitForFinished(30'000));
    EXPECT_EQ(readelf.exitCode(), 0) << file.toStdString();
    QStringList libraries;
    for (const QString& line : QString::fromUtf8(readelf.readAllStandardOutput()).split('\n'))
      if (line.contains("(NEEDED)")) libraries << line.section('[', 1).section(']', 0, 0);
    return libraries;
  };
  const QStringList app = needed(QStringLiteral(OMBRELIN_APP_EXECUTABLE));
  // A library known to be linked proves that the parsing worked; an empty list would let the loop
  // below pass without checking anything.
  ASSERT_TRUE(app.contains("libQt6Widgets.so.6")) << app.join(' ').toStdString();
  for (const QString& library : app) {
    EXPECT_FALSE(library.startsWith("libtorch") || library.startsWith("libc10") || library.startsWith("libav"))
        << library.toStdString();
  }
  // The bundle's modules, beside the executable, are the ones that link them.
  QDir contents = QFileInfo(QStringLiteral(OMBRELIN_APP_EXECUTABLE)).dir();
  // Goes from the executable's folder to its parent: for "X/bin/app" the modules are looked up in
  // "X/Frameworks".
  ASSERT_TRUE(contents.cdUp());
  const std::pair<const char*, const char*> modules[] = {{model_runtime::kLibraryName, "^libtorch"},
                                                         {"libOmbrelinAVDecoder.so", "^libavcodec"}};
  for (const auto& [name, library] : modules) {
    const QString module = contents.filePath(QStringLiteral("Frameworks/") + name);
    ASSERT_TRUE(QFile::exists(module)) << name;
    // One matching dependency is enough, and the anchored pattern accepts longer names such as
    // "libtorch_cpu.so".
    EXPECT_FALSE(needed(module).filter(QRegularExpression(library)).isEmpty()) << name;
  }
}

}  // namespace
