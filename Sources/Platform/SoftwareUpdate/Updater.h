#pragma once
// The software-update framework, as the application sees it: a standard
// updater controller that owns an updater, and the delegate questions the
// updater asks before it checks and before it relaunches the application into
// an update. No update backend is built in: the controller's updater comes
// from a factory, an inert one by default (it never checks and never offers
// anything); tests install a fake.
//
// Main thread only.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Updater;

// What started a check.
enum class UpdateCheck {
  updates,                // the user asked ("Check for Updates…")
  updatesInBackground,    // the scheduled check
  updateInformation,      // a probe that installs nothing
};

// A refused check: an error with a domain, a code and a sentence.
struct UpdaterError {
  QString domain;
  int code = 0;
  QString localizedDescription;
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // Nothing to allow the check, an error to refuse it.
  virtual std::optional<UpdaterError> mayPerform(Updater& updater, UpdateCheck check) = 0;
  // true when the application keeps `relaunch` and calls it later itself.
  virtual bool shouldPostponeRelaunchForUpdate(Updater& updater, std::function<void()> relaunch) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void startUpdater() = 0;
  virtual void checkForUpdates() = 0;
  virtual bool canCheckForUpdates() const = 0;
};

class StandardUpdaterController {
 public:
  using Factory = std::function<std::unique_ptr<Updater>(UpdaterDelegate* delegate)>;
  // Replaces the factory every later controller uses; an empty one restores
  // the inert default. For tests.
  static void setUpdaterFactory(Factory factory);

  StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate);
  ~StandardUpdaterController();
  StandardUpdaterController(const StandardUpdaterController&) = delete;
  StandardUpdaterController& operator=(const StandardUpdaterController&) = delete;

  Updater& updater() { return *updater_; }
  void checkForUpdates() { updater_->checkForUpdates(); }

 private:
  std::unique_ptr<Updater> updater_;
};
