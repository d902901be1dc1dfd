#pragma once
// The application's start-up: decides whether this process is a diagnostic
// run or the application, and in the application creates the four objects
// that live as long as the process (engine controller, update wrapper, theme
// settings, status-bar controller) in a fixed order. Each step is a function
// of `Steps`, so the order can be watched; `Steps::standard()` are the real
// ones. Main thread.
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class ScramblerEngine;
class StatusBarController;
class ThemeSettings;
class UserDefaults;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // The first-run panel opens this long after launch.
  static constexpr int kFirstRunPanelDelayMs = 600;

  struct Steps {
    std::function<void()> snapshot;  // ends the process when it runs
    std::function<void()> neuralTest, modelTest, screenTest, longTest;
    std::function<void(UserDefaults&)> migrateSettings;
    std::function<std::unique_ptr<ScramblerEngine>(UserDefaults&)> makeEngine;
    std::function<QObject*(ScramblerEngine&, bool start)> makeUpdates;
    std::function<std::unique_ptr<ThemeSettings>(UserDefaults&)> makeThemes;
    std::function<std::unique_ptr<StatusBarController>(ScramblerEngine&, QObject*, ThemeSettings&)> makeStatusBar;
    std::function<void(StatusBarController&, ScramblerEngine&)> panelFrameTest, setupFreezeTest;
    std::function<void()> armWatchdog;
    std::function<void(ScramblerEngine&)> recoverAfterCrash;
    std::function<void(StatusBarController&)> showPanel;  // the first-run opening
    std::function<void(ScramblerEngine*)> markCleanExit;   // the will-terminate record
    static Steps standard();
  };

  AppDelegate(UserDefaults& defaults, QStringList arguments, Steps steps = Steps::standard(),
              QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  ScramblerEngine* engine() const { return engine_.get(); }
  StatusBarController* statusBar() const { return statusBar_.get(); }
  QObject* updates() const { return updates_.get(); }
  ThemeSettings* themes() const { return themes_.get(); }
  // The launch went through every step (not a diagnostic or test run), so
  // the will-terminate handler is connected.
  bool normalLaunch() const { return normalLaunch_; }

  // Shown while the panel stands as a window for want of a tray.
  static QString noTrayNotice();

  // Whether a variable is in the environment at all (an empty value counts).
  static bool present(const char* variable);

  // SIGTERM, SIGINT and SIGHUP end the main loop in order, as a quit does.
  static void quitOnTerminationSignals();

 private:
  UserDefaults& defaults_;
  QStringList arguments_;
  Steps steps_;
  std::unique_ptr<ScramblerEngine> engine_;
  std::unique_ptr<QObject> updates_;
  std::unique_ptr<ThemeSettings> themes_;
  std::unique_ptr<StatusBarController> statusBar_;
  bool normalLaunch_ = false;
  bool terminated_ = false;
};
