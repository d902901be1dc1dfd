#pragma once
// One application per user and settings folder. The first launch holds a
// lock on a file in the user's runtime folder for the life of its process
// (the kernel lets go of it when the process ends, however it ends, so a
// crash leaves nothing that blocks the watchdog's relaunch) and answers on a
// local socket beside it; a later launch finds the lock taken, asks the
// running one to open its panel and ends. Keyed by the settings folder, so
// launches with settings of their own (tests) never meet. Main thread.
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // Whether this process is one that the guard applies to: not a snapshot,
  // self-test or probe run (each chosen by its variable's presence).
  static bool applies();

  // The lock file (holding the owner's process id) and the socket.
  static QString lockPath();
  static QString socketPath();

  // True when this is the only instance (and now answers later launches);
  // false when another one runs and has been asked to show its panel.
  bool claim();

 signals:
  void activationRequested();

 private:
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};
