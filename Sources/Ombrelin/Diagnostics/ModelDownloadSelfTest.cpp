/*
 * Drives one ModelDownload from its start to a trial load of the installed model, and turns its
 * progress into printed lines and one exit status. A heap-allocated Run hooks itself to the
 * download's callbacks; a failed phase leads to a retry or to status 1, while an install leads to
 * a load on the shared work queue whose result comes back to the Run. Both endings go through
 * finish(), after which the Run deletes itself.
 */
#include "ModelDownloadSelfTest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

#include "MainThread.h"
#include "WorkQueue.h"
#include "NaturalModel.h"
#include "NeuralVoice.h"

namespace ModelDownloadSelfTest {

namespace {

constexpr int kProgressIntervalMs = 50;

// The run's state; it lives until it has reported its status.
class Run : public QObject {
 public:
  Run(const ModelDownload::Expected& expected, bool retry, Hooks hooks)
      : download_(new ModelDownload(expected, this)), retry_(retry), hooks_(std::move(hooks)) {
    clock_.start();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { printProgress(); });
    timer->start(kProgressIntervalMs);
    // Both callbacks are in place before start(), so a phase change made during that call is not
    // missed.
    download_->onPhaseChange = [this] { phaseChanged(); };
    download_->onInstalled = [this] { installed(); };
    download_->start();
  }

 private:
  double seconds() const { return double(clock_.elapsed()) / 1000.0; }

  void printProgress() {
    if (done_ || download_->state().kind() != ModelDownload::State::Case::downloading) return;
    // Against the size this run expects: the published size is the build's.
    const int tenth = int(double(download_->state().received()) / double(download_->expected().size) * 10.0);
    // The timer ticks far more often than the figure changes, so a line appears only for a new
    // tenth: 37 of 100 bytes gives 3.7, cut to 3, printed as 30%. A fast download can skip tenths.
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    hooks_.print(QStringLiteral("downloading %1%").arg(tenth * 10));
  }

  void phaseChanged() {
    const ModelDownload::State& state = download_->state();
    if (state.kind() == ModelDownload::State::Case::failed) {
      hooks_.print(QStringLiteral("FAILED: ") + state.message());
      if (retry_ && !retried_) {
        retried_ = true;
        hooks_.print(QStringLiteral("retrying"));
        // Posted, because this code runs inside the download's own phase callback; the new attempt
        // begins once that has returned.
        MainThread::post(this, [this] { download_->start(); });
      } else {
        finish(1);
      }
    } else if (state.kind() == ModelDownload::State::Case::installing) {
      hooks_.print(QString::asprintf("downloaded in %.1f s; verifying + installing", seconds()));
    }
  }

  void installed() {
    // With no installed version this is -1, which prints as MISSING. The marker is only reported;
    // the status comes from the load below.
    const qint64 version = NaturalModel::installedVersion().value_or(-1);
    hooks_.print(QString::asprintf("installed v%lld in %.1f s total; marker %s", static_cast<long long>(version),
                                   seconds(), version == NaturalModel::kCurrentVersion ? "ok" : "MISSING"));
    struct Loaded {
      QString line;
      int status = 0;
    };
    WorkQueue::shared().start(
        this,
        [] {
          Loaded loaded;
          // A load error becomes a line and status 1 here, so it reaches the main thread as an
          // ordinary result.
          try {
            const std::unique_ptr<NeuralVoice> voice = NeuralVoice::load(NeuralVoice::Processor::cpu);
            loaded.line =
                QStringLiteral("model loads: %1 voices, %2-sample chunks").arg(voice->voiceCount()).arg(voice->chunk());
          } catch (const std::exception& error) {
            loaded.line = QStringLiteral("LOAD FAILED: ") + QString::fromUtf8(error.what());
            loaded.status = 1;
          }
          return loaded;
        },
        // The status is set on the main thread, where the loop runs.
        [this](Loaded loaded) {
          hooks_.print(loaded.line);
          finish(loaded.status);
        });
  }

  void finish(int status) {
    // The first status wins. Deletion is deferred because finish() can be running inside a
    // callback of the download this object still uses.
    if (done_) return;
    done_ = true;
    hooks_.exit(status);
    deleteLater();
  }

  ModelDownload* download_;
  bool retry_;
  Hooks hooks_;
  QElapsedTimer clock_;
  int lastTenth_ = -1;
  bool retried_ = false;
  bool done_ = false;
};

}  // namespace

void run(const ModelDownload::Expected& expected, bool retry, Hooks hooks) {
  new Run(expected, retry, std::move(hooks));
}

bool runIfRequested() {
  if (!qEnvironmentVariableIsSet("OMBRELIN_MODELTEST")) return false;
  run(ModelDownload::Expected::builtIn(), qEnvironmentVariableIsSet("OMBRELIN_MODELTEST_RETRY"),
      {[](const QString& line) {
         std::fputs(line.toUtf8().constData(), stdout);
         std::fputc('\n', stdout);
         // Standard output to a pipe or file is block-buffered, so without the flush a reader
         // would not see progress as it happens.
         std::fflush(stdout);
       },
       [](int status) { QCoreApplication::exit(status); }});
  return true;
}

}  // namespace ModelDownloadSelfTest
