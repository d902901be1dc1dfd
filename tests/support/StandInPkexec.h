#pragma once
// A stand-in for pkexec, put first on PATH for the life of the object. It
// answers as the real one would, chosen by the test:
//   run      runs the command confined: as the unprivileged user "nobody"
//            (when the tests run as root) inside a user namespace that maps
//            it to root, so "chown 0:0" succeeds while nothing outside
//            world-writable folders and the sandbox can be touched; the
//            command starts in the sandbox folder;
//   dismiss  exits 126, as when the prompt is dismissed;
//   deny     says "Not authorized" on standard error and exits 127.
// With hold set, it waits until that file exists before answering, as a real
// prompt waits for the user; pid() is then the process at that prompt. Every
// call appends one line to calls(). While it exists, the administrator shell
// goes through pkexec even when the tests run as root.
//
// Not thread-safe; one per test.
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "Security/AdministratorShell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class StandInPkexec {
 public:
  enum class Answer { run, dismiss, deny };

  explicit StandInPkexec(const QString& sandbox) : sandbox_(sandbox) {
    const QString path = folder_.path() + QStringLiteral("/pkexec");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(R"sh(#!/bin/sh
echo call >> "$STANDIN_PKEXEC_FOLDER/calls"
echo $$ > "$STANDIN_PKEXEC_FOLDER/pid"
if [ -n "$STANDIN_PKEXEC_HOLD" ]; then
  # Not past the test that held it.
  while [ ! -e "$STANDIN_PKEXEC_HOLD" ] && [ -d "$STANDIN_PKEXEC_FOLDER" ]; do sleep 0.05; done
  [ -d "$STANDIN_PKEXEC_FOLDER" ] || exit 126
fi
case "$(cat "$STANDIN_PKEXEC_FOLDER/answer")" in
  dismiss) exit 126 ;;
  deny) echo "Not authorized" >&2; exit 127 ;;
esac
cd "$STANDIN_PKEXEC_SANDBOX" || exit 127
# The confined user is root in its namespace already: the one it reads with.
unset PKEXEC_UID
if [ "$(id -u)" = 0 ]; then
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups unshare --user --map-root-user -- "$@"
fi
exec unshare --user --map-root-user -- "$@"
)sh");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                        QFile::ExeOther);
    ::chmod(folder_.path().toLocal8Bit().constData(), 0755);
    oldPath_ = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(folder_.path()) + ':' + oldPath_);
    qputenv("STANDIN_PKEXEC_FOLDER", QFile::encodeName(folder_.path()));
    qputenv("STANDIN_PKEXEC_SANDBOX", QFile::encodeName(sandbox_));
    qunsetenv("STANDIN_PKEXEC_HOLD");
    setAnswer(Answer::run);
    AdministratorShell::setRunsAsRootOverride(false);
  }
  ~StandInPkexec() {
    AdministratorShell::setRunsAsRootOverride(std::nullopt);
    qputenv("PATH", oldPath_);
    qunsetenv("STANDIN_PKEXEC_HOLD");
  }
  StandInPkexec(const StandInPkexec&) = delete;
  StandInPkexec& operator=(const StandInPkexec&) = delete;

  void setAnswer(Answer answer) {
    QFile file(folder_.path() + QStringLiteral("/answer"));
    file.open(QIODevice::WriteOnly);
    file.write(answer == Answer::run ? "run" : answer == Answer::dismiss ? "dismiss" : "deny");
  }
  // Answers only once release() was called.
  void hold() { qputenv("STANDIN_PKEXEC_HOLD", QFile::encodeName(holdFile())); }
  void release() {
    QFile file(holdFile());
    file.open(QIODevice::WriteOnly);
  }
  // The process of the latest call (0 before any).
  pid_t pid() const {
    QFile file(folder_.path() + QStringLiteral("/pid"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return pid_t(file.readAll().trimmed().toInt());
  }
  int calls() const {
    QFile file(folder_.path() + QStringLiteral("/calls"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().count('\n');
  }

  // Makes a folder usable by the confined user.
  static void openUp(const QString& path) { ::chmod(QFile::encodeName(path).constData(), 0777); }

  // Gives everything under root (root included) to the confined user, as the
  // files of an administrator-owned folder would be to the real script.
  static void handOver(const QString& root) {
    if (::getuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return;
    ::lchown(QFile::encodeName(root).constData(), nobody->pw_uid, nobody->pw_gid);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) ::lchown(QFile::encodeName(it.next()).constData(), nobody->pw_uid, nobody->pw_gid);
  }

 private:
  QString holdFile() const { return folder_.path() + QStringLiteral("/release"); }

  QString sandbox_;
  QTemporaryDir folder_;
  QByteArray oldPath_;
};
