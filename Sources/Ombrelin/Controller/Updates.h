#pragma once
// The software update, kept from interrupting a live disguise: the updater
// exists only when the build carries both the feed address and the public
// signing key, a scheduled check is refused while disguising, and an update's
// relaunch waits until the disguise stops. Main thread only.
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "ScramblerEngine.h"
#include "SoftwareUpdate/Updater.h"

class Updates : public QObject, public UpdaterDelegate {
  Q_OBJECT

 public:
  // The build settings in the information dictionary.
  static constexpr const char* kFeedURLKey = "SUFeedURL";
  static constexpr const char* kPublicKeyKey = "SUPublicEDKey";

  // engine may be null; without start (or without both settings) the wrapper
  // is inert: no updater, nothing subscribed.
  Updates(ScramblerEngine* engine, bool start, QObject* parent = nullptr);
  ~Updates() override;

  // Both build settings present as non-empty text.
  static bool isConfigured();

  // The updater, when updates are configured and started; the settings page
  // offers "check for updates" through it.
  StandardUpdaterController* controller() const { return controller_.get(); }

  // --- the updater's delegate questions ---
  std::optional<UpdaterError> mayPerform(Updater& updater, UpdateCheck check) override;
  bool shouldPostponeRelaunchForUpdate(Updater& updater, std::function<void()> relaunch) override;

 private:
  void runningChanged();

  std::unique_ptr<StandardUpdaterController> controller_;
  QPointer<ScramblerEngine> engine_;
  std::function<void()> pendingRelaunch_;
  QMetaObject::Connection cancellable_;
};
