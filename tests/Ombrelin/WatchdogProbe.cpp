// A stand-in application for the watchdog's tests: it becomes the watchdog
// when asked, logs every launch with its arguments to $PROBE_LOG, and then
// ends the way $PROBE_MODE says: "crash" (armed, then killed), "clean"
// (armed, clean exit recorded), "disarm" (armed, disarmed, then killed),
// "hangup" (armed, then a hang-up signal, with the application's handling of
// termination signals), "hold" (armed, killed once its standard input ends),
// or anything else (a plain exit).
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AppDelegate.h"
#include "Foundation/UserDefaults.h"
#include "Watchdog.h"

int main(int argc, char** argv) {
  UserDefaults::setStandardDomainName(QStringLiteral("watchdog.probe"));
  Watchdog::runIfRequested();

  QByteArray line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + QByteArray(argv[i]);
  QFile log(QString::fromLocal8Bit(std::getenv("PROBE_LOG")));
  if (log.open(QIODevice::Append)) log.write(line + '\n');
  log.close();

  const char* mode = std::getenv("PROBE_MODE");
  const bool relaunched = argc > 1 && std::strcmp(argv[1], "--recovered") == 0;
  if (!mode || (relaunched && std::getenv("PROBE_ONCE"))) return 0;
  if (std::strcmp(mode, "crash") == 0) {
    Watchdog::arm();
    std::raise(SIGKILL);
  } else if (std::strcmp(mode, "clean") == 0) {
    Watchdog::arm();
    Watchdog::markCleanExit();
  } else if (std::strcmp(mode, "hangup") == 0) {
    QCoreApplication app(argc, argv);
    Watchdog::arm();
    AppDelegate::quitOnTerminationSignals();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { Watchdog::markCleanExit(); });
    QTimer::singleShot(0, [] { std::raise(SIGHUP); });
    return QCoreApplication::exec();
  } else if (std::strcmp(mode, "hold") == 0) {
    Watchdog::arm();
    while (std::fgetc(stdin) != EOF) {
    }
    std::raise(SIGKILL);
  } else if (std::strcmp(mode, "disarm") == 0) {
    Watchdog::arm();
    Watchdog::disarm();
    std::raise(SIGKILL);
  }
  return 0;
}
