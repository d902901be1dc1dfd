#pragma once
// Shared set-up of the engine controller's tests: one Qt application per
// executable, HOME and the configuration folder in a temporary directory, and
// a HAL plug-in folder that is empty or holds the built plug-in bundle; plus
// helpers that run the Qt loop while audio plays.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class EngineTestEnvironment : public ::testing::Environment {
 public:
  explicit EngineTestEnvironment(bool withPlugIn) : withPlugIn_(withPlugIn) {}

  void SetUp() override {
    root_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root_->isValid());
    qputenv("HOME", root_->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (root_->path() + "/config").toUtf8());
    const QString hal = root_->path() + "/hal";
    ASSERT_TRUE(QDir().mkpath(hal));
    // The server loads the bundle from this folder as it would from the system's.
    if (withPlugIn_) {
      ASSERT_TRUE(QFile::link(QStringLiteral(OMBRELIN_PLUGIN_BUNDLE), hal + "/OmbrelinMic.driver"));
    }
    qputenv("OMBRELIN_HAL_PLUGIN_DIR", hal.toUtf8());
    static int argc = 1;
    static char name[] = "ombrelin-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override {
    app_.reset();
    root_.reset();
  }

  // The temporary folder, valid between SetUp and TearDown.
  QString root() const { return root_ ? root_->path() : QString(); }

 private:
  bool withPlugIn_;
  std::unique_ptr<QTemporaryDir> root_;
  std::unique_ptr<QCoreApplication> app_;
};

// Runs the Qt loop (listeners, timers) for a while.
inline void pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
}

// Runs the Qt loop until done() or the timeout; whether done() came true.
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}
