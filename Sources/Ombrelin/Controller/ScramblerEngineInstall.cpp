// The plug-in's install, and the uninstall that removes the application with everything it wrote.
#include "ScramblerEngine.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "AVFoundation/MicrophonePermission.h"
#include "Foundation/Bundle.h"
#include "LegacyMigration.h"
#include "NaturalModel.h"
#include "PacedTimer.h"
#include "SampleRateWatch.h"
#include "ScramblerEngineShared.h"
#include "ServiceManagement/SMAppService.h"
#include "Watchdog.h"

using namespace ScramblerEngineShared;

namespace {

// XDG_STATE_HOME has no QStandardPaths location in this Qt.
QString stateFolder() {
  const QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (!state.isEmpty() && QDir::isAbsolutePath(state)) return state;
  return QDir::homePath() + QStringLiteral("/.local/state");
}

// An identifier that may name a folder of its own: anything else could select
// a parent (or the whole) folder for deletion.
bool safeFolderName(const QString& name) {
  return !name.isEmpty() && !name.contains('/') && !name.contains(QLatin1String("..")) && name != QLatin1String(".");
}

}  // namespace

QString ScramblerEngine::bundleIdentifier() {
  const auto identifier = Bundle::main().bundleIdentifier();
  return identifier && !identifier->isEmpty() ? *identifier : QString::fromLatin1(kFallbackBundleIdentifier);
}

void ScramblerEngine::installDriver() {
  if (installing_) return;
  const bool wasRunning = running_;
  stop();
  setInstalling(true);
  setErrorMessage(std::nullopt);
  QPointer<ScramblerEngine> self(this);
  // The missing-copy failure arrives inside this call; every other on the main loop.
  DriverInstaller::install([self, wasRunning](std::optional<DriverInstaller::InstallError> failure) {
    if (self) self->finishInstall(wasRunning, std::move(failure));
  });
}

void ScramblerEngine::finishInstall(bool wasRunning, std::optional<DriverInstaller::InstallError> failure) {
  setInstalling(false);
  std::optional<QString> shown;
  if (failure && !failure->cancelled) shown = failure->message;
  if (shown) setErrorMessage(shown);
  installFollowUp_->disconnect();
  connect(installFollowUp_, &QTimer::timeout, this, [this, wasRunning, shown] {
    refreshDevices();
    if (!wasRunning) return;
    start();
    // A successful start clears errorMessage; the install's failure is still
    // the news the user needs to see.
    if (shown && running_ && !errorMessage_) setErrorMessage(shown);
  });
  installFollowUp_->start(kInstallFollowUpMs);
}

void ScramblerEngine::uninstallEverything() {
  if (installing_) return;
  stop();
  setInstalling(true);
  QPointer<ScramblerEngine> self(this);
  DriverInstaller::uninstall([self](std::optional<DriverInstaller::InstallError> failure) {
    if (!self) return;
    self->setInstalling(false);
    if (failure) {
      // Nothing else is removed.
      if (!failure->cancelled) self->setErrorMessage(failure->message);
      return;
    }
    self->finishUninstall();
  });
}

void ScramblerEngine::stopBackgroundWork() {
  writesBlocked_ = true;
  pollTimer_->stop();
  installFollowUp_->stop();
  meterTimer_->stop();
  rateWatch_->unwatch();
  unwatchMonitorDevice();
  if (deviceListBlock_) {
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, dispatch_get_main_queue(),
                                           *deviceListBlock_);
    deviceListBlock_.reset();
  }
}

void ScramblerEngine::finishUninstall() {
  // Nothing may write a setting back once the deleting starts.
  stopBackgroundWork();

  SMAppService::mainApp().unregisterAndReturnError();
  const QString b = bundleIdentifier();
  defaults_.removePersistentDomain(b);
  for (const QString& legacy : LegacyMigration::legacyIDs) defaults_.removePersistentDomain(legacy);
  NaturalModel::remove();
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QDir(data + QStringLiteral("/Ombrelin")).removeRecursively();
  if (safeFolderName(b)) {
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + '/' + b).removeRecursively();
    QDir(data + '/' + b).removeRecursively();
    QDir(stateFolder() + '/' + b).removeRecursively();
  }
  MicrophonePermission::reset();
  Watchdog::disarm();

  // Only a real application bundle goes to the Trash: run from a build tree,
  // the "bundle" would be the executable's folder.
  const QString bundle = Bundle::main().bundlePath();
  if (bundle.endsWith(QLatin1String(".app"))) QFile::moveToTrash(bundle);
  // The move has ended, whatever its outcome.
  MainThread::post([] { QCoreApplication::exit(0); });
}
