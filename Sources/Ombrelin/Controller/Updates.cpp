/*
 * Answers the updater's questions from the engine's running state and holds back a relaunch while
 * it runs. shouldPostponeRelaunchForUpdate() parks the callback in pendingRelaunch_; the engine's
 * runningChanged signal later leads runningChanged() to hand it to the main loop.
 */
#include "Updates.h"

#include "MainThread.h"
#include "Foundation/Bundle.h"

Updates::Updates(ScramblerEngine* engine, bool start, QObject* parent) : QObject(parent), engine_(engine) {
  if (!start || !isConfigured()) return;
  controller_ = std::make_unique<StandardUpdaterController>(true, this);
  if (!engine) return;
  cancellable_ = connect(engine, &ScramblerEngine::runningChanged, this, &Updates::runningChanged);
  // The current value counts too.
  runningChanged();
}

Updates::~Updates() = default;

bool Updates::isConfigured() {
  const Bundle bundle = Bundle::main();
  const auto feed = bundle.objectForInfoDictionaryKey(QLatin1String(kFeedURLKey));
  const auto key = bundle.objectForInfoDictionaryKey(QLatin1String(kPublicKeyKey));
  return feed && !feed->isEmpty() && key && !key->isEmpty();
}

void Updates::runningChanged() {
  // Also reached when the engine starts, so a running engine leaves the parked relaunch in place.
  if (!engine_ || engine_->running() || !pendingRelaunch_) return;
  // Taken out and cleared before posting, so a further stop notification finds nothing and cannot
  // run the same relaunch twice.
  std::function<void()> relaunch = std::move(pendingRelaunch_);
  pendingRelaunch_ = nullptr;
  // Never from inside the running-state notification itself.
  MainThread::post(this, [relaunch] {
    if (relaunch) relaunch();
  });
}

std::optional<UpdaterError> Updates::mayPerform(Updater&, UpdateCheck check) {
  // Only the scheduled check waits; one the user asked for always runs.
  if (check != UpdateCheck::updatesInBackground) return std::nullopt;
  // A missing or destroyed engine counts as not running, so the check goes ahead.
  if (!engine_ || !engine_->running()) return std::nullopt;
  return UpdaterError{QStringLiteral("Ombrelin"), 1, QStringLiteral("Disguise is live; checking for updates later.")};
}

bool Updates::shouldPostponeRelaunchForUpdate(Updater&, std::function<void()> relaunch) {
  if (!engine_ || !engine_->running()) return false;
  // Newest wins: an earlier relaunch is dropped.
  pendingRelaunch_ = std::move(relaunch);
  // True tells the updater to wait; the stored callback resumes the relaunch.
  return true;
}
