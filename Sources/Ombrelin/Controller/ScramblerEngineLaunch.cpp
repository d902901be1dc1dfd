// The login item, and the start after a crash with the clean-exit mark it reads.
#include "ScramblerEngine.h"

#include "ScramblerEngineShared.h"
#include "ServiceManagement/SMAppService.h"

using namespace ScramblerEngineShared;

bool ScramblerEngine::launchAtLogin() const {
  return SMAppService::mainApp().status() == SMAppServiceStatus::enabled;
}

void ScramblerEngine::setLaunchAtLogin(bool on) {
  // Not stored: views re-read it.
  emit aboutToChange();
  const SMAppService service = SMAppService::mainApp();
  QString error;
  const bool done = on ? service.registerAndReturnError(&error) : service.unregisterAndReturnError(&error);
  emit launchAtLoginChanged();
  if (!done) setErrorMessage(QStringLiteral("Couldn't change Launch at Login: ") + error);
}

void ScramblerEngine::recoverAfterCrash() {
  setNotice(QStringLiteral("Ombrelin quit unexpectedly and restarted itself."));
  // A user-level start: automatic mode leaves it running when the call ends.
  if (defaults_.boolForKey(kKeyWasRunning) && !running_) start();
}

void ScramblerEngine::noteCleanExit() { store(false, kKeyWasRunning); }
