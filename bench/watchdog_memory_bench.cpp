// Prints the crash watchdog's memory while it waits (what it costs for as
// long as the application runs) beside a bare Qt tray program's, measured in
// the same run, and beside the watchdog as earlier builds ran it (a copy of
// the application's executable waiting itself). Resident set (VmRSS) and the
// private part of it, from /proc. On a private X server with a tray host
// when Xvfb (and trayer) are there, so the watchdog holds its display
// connection as on a desktop; else on the offscreen platform. Figures only.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

struct Memory {
  double residentMiB = 0, privateMiB = 0;
};

Memory memoryOf(qint64 pid) {
  Memory memory;
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("VmRSS:")) memory.residentMiB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
  QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (rollup.open(QIODevice::ReadOnly))
    for (const QByteArray& line : rollup.readAll().split('\n'))
      if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
        memory.privateMiB += line.mid(14).trimmed().split(' ').first().toDouble() / 1024;
  return memory;
}

// At rest: the figure once it has stopped moving (or after 10 s).
Memory settled(qint64 pid) {
  Memory last = memoryOf(pid);
  for (int i = 0; i < 40; ++i) {
    QThread::msleep(250);
    const Memory now = memoryOf(pid);
    if (now.residentMiB == last.residentMiB && i >= 4) return now;
    last = now;
  }
  return last;
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(3000)) process.kill();
  process.waitForFinished(3000);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));

  QProcess server, tray;
  server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  QByteArray number;
  if (server.waitForStarted(10000))
    while (!number.contains('\n') && server.waitForReadyRead(30000)) number += server.readAllStandardOutput();
  const char* where = "offscreen platform";
  if (number.contains('\n')) {
    env.insert("DISPLAY", ':' + QString::fromLatin1(number.trimmed()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    where = "private X server";
    tray.setProcessEnvironment(env);
    tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--height", "24"});
    if (tray.waitForStarted(5000)) where = "private X server with a tray host";
    QThread::msleep(500);
  } else {
    env.insert("QT_QPA_PLATFORM", "offscreen");
  }

  QProcess watched, bare, watchdog, copy;
  for (QProcess* p : {&watched, &bare, &watchdog, &copy}) p->setProcessEnvironment(env);
  watched.start(QStringLiteral("sleep"), {"600"});
  watched.waitForStarted();
  const QString pid = QString::number(watched.processId());

  bare.start(QStringLiteral(BARE_TRAY), {});
  watchdog.start(QStringLiteral(WATCHDOG_PROGRAM), {"--watchdog", pid});
  // Earlier builds: the application's executable waiting itself (a copy
  // without the watchdog program beside it).
  const QString copied = home.filePath("Ombrelin");
  QFile::copy(QStringLiteral(OMBRELIN_APP_EXECUTABLE), copied);
  copy.start(copied, {"--watchdog", pid});
  for (QProcess* p : {&bare, &watchdog, &copy}) p->waitForStarted(10000);

  const Memory ofBare = settled(bare.processId());
  const Memory ofWatchdog = settled(watchdog.processId());
  const Memory ofCopy = settled(copy.processId());
  std::printf("watchdog memory at rest (%s)\n", where);
  std::printf("%-52s %12s %12s\n", "", "resident MiB", "private MiB");
  const auto row = [](const char* what, const Memory& m) {
    std::printf("%-52s %12.1f %12.1f\n", what, m.residentMiB, m.privateMiB);
  };
  row("bare Qt tray program (anchor)", ofBare);
  row("watchdog program (OmbrelinWatchdog)", ofWatchdog);
  row("application's executable as watchdog (earlier)", ofCopy);

  for (QProcess* p : {&copy, &watchdog, &bare, &watched, &tray, &server}) stop(*p);
  return 0;
}
