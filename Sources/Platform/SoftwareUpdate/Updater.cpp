/*
 * Gives the controller its updater through a factory that can be replaced at run time, and falls
 * back to one that does nothing, so updater_ is set whenever construction completes.
 */
#include "SoftwareUpdate/Updater.h"

namespace {

// No update backend is built in: this updater never checks.
class InertUpdater : public Updater {
 public:
  void startUpdater() override {}
  void checkForUpdates() override {}
  bool canCheckForUpdates() const override { return false; }
};

StandardUpdaterController::Factory& factory() {
  static StandardUpdaterController::Factory instance;
  return instance;
}

}  // namespace

void StandardUpdaterController::setUpdaterFactory(Factory f) { factory() = std::move(f); }

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate) {
  if (factory()) updater_ = factory()(updaterDelegate);
  // Covers both an empty factory and one that returned null; updater() dereferences without a
  // test.
  if (!updater_) updater_ = std::make_unique<InertUpdater>();
  if (startingUpdater) updater_->startUpdater();
}

StandardUpdaterController::~StandardUpdaterController() = default;
