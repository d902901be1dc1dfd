/*
 * Decides by a non-blocking file lock which process is the running application, and lets later
 * launches reach it through a local socket. claim() takes the lock before it touches the socket,
 * so a process that loses never replaces the holder's. The descriptor stays open until
 * destruction, because closing it gives up the lock.
 */
#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QByteArray kShowRequest = "show\n";

QString basePath() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  const QString settings = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // Sixteen hex digits keep the name's length fixed however long the settings path is; a Unix
  // socket path has room for only about a hundred bytes.
  const QByteArray key = QCryptographicHash::hash(settings.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
  return runtime + QStringLiteral("/ombrelin-") + QString::fromLatin1(key);
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  // The lock goes last: close() removes the socket file, which could already be the next holder's
  // if the lock were free.
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::applies() {
  for (const char* variable : {"OMBRELIN_SNAPSHOT", "OMBRELIN_NEURALTEST", "OMBRELIN_MODELTEST", "OMBRELIN_SCREENTEST",
                               "OMBRELIN_LONGTEST", "OMBRELIN_PANELTEST", "OMBRELIN_SETUPTEST"})
    if (std::getenv(variable)) return false;
  return true;
}

QString SingleInstance::lockPath() { return basePath() + QStringLiteral(".lock"); }
QString SingleInstance::socketPath() { return basePath() + QStringLiteral(".socket"); }

bool SingleInstance::claim() {
  // Not inherited: a child (the watchdog) must not keep holding it.
  const QByteArray lock = QFile::encodeName(lockPath());
  lockFd_ = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a lock file nothing can be guarded: run rather than refuse.
  if (lockFd_ < 0) return true;
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    // Without truncating, "99" written over "12345" would leave "45" behind on a second line.
    if (::ftruncate(lockFd_, 0) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(lockFd_, pid.constData(), pid.size(), 0);
    }
    // A socket left by a process that ended without tidying is ours to replace.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
          if (peer->readAll().contains(kShowRequest.trimmed())) emit activationRequested();
        });
      }
    });
    server_->listen(socketPath());
    return true;
  }
  ::close(lockFd_);
  // Keeps the destructor from closing the same descriptor number a second time.
  lockFd_ = -1;
  // The running one may still be starting and not answer yet.
  QElapsedTimer waited;
  waited.start();
  // The limit is checked only between attempts, so the last one may run past 5 seconds; the result
  // is false whether or not anyone answered.
  while (waited.elapsed() < 5000) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(500)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      break;
    }
    QThread::msleep(100);
  }
  return false;
}
