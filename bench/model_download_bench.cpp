// The natural-voice download's figures: loopback download throughput, SHA-256
// throughput, and the process's peak memory above its resting size while an
// archive of the published size (337,397,185 bytes) is downloaded and
// verified. The archive is random bytes, so the install stops at unpacking,
// after the digest was checked; the figures cover the transfer and the check.
// Then an install of a real ZIP whose one large entry is random bytes of
// half the entropy (inflating costs about what model weights cost): the
// longest stretch between two of its cancellation checks, which bounds how
// long a removal during the install waits.
//
//     model_download_bench [bytes]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "ModelDownload.h"

namespace {

// The process's resident and peak resident size in KiB.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Serves one file, read and sent 1 MiB at a time, so that the server side
// holds no copy of the archive.
class FileServer : public QObject {
 public:
  explicit FileServer(QString path) : path_(std::move(path)) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (!socket->readAll().contains("\r\n\r\n") || file_.isOpen()) return;
        file_.setFileName(path_);
        file_.open(QIODevice::ReadOnly);
        socket->write("HTTP/1.1 200 OK\r\nETag: \"bench\"\r\nContent-Length: " + QByteArray::number(file_.size()) +
                      "\r\nConnection: close\r\n\r\n");
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { feed(socket); });
        feed(socket);
      });
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  void feed(QTcpSocket* socket) {
    if (!file_.isOpen() || socket->bytesToWrite() > (1 << 20)) return;
    const QByteArray piece = file_.read(1 << 20);
    if (piece.isEmpty()) {
      file_.close();
      socket->disconnectFromHost();
      return;
    }
    socket->write(piece);
  }

  QString path_;
  QTcpServer server_;
  QFile file_;
};

// A ZIP with the four items and one deflated entry of `bytes` random bytes,
// each holding four random bits.
void writeZip(const QString& path, qint64 bytes) {
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_set_options(zip, "zip:compression-level=1");
  archive_write_open_filename(zip, QFile::encodeName(path).constData());
  const auto add = [zip](const char* name, const QByteArray& data, qint64 randomBytes) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, data.size() + randomBytes);
    archive_write_header(zip, entry);
    archive_write_data(zip, data.constData(), size_t(data.size()));
    std::mt19937_64 random(11);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 left = randomBytes; left > 0; left -= piece.size()) {
      for (qsizetype i = 0; i + 8 <= piece.size(); i += 8) {
        const uint64_t value = random() & 0x0f0f0f0f0f0f0f0fULL;
        std::memcpy(piece.data() + i, &value, 8);
      }
      archive_write_data(zip, piece.constData(), size_t(std::min<qint64>(left, piece.size())));
    }
    archive_entry_free(entry);
  };
  add("OmbrelinNatural-2/OmbrelinVC_40ms_fp32.mlpackage/weights.bin", {}, bytes);
  add("OmbrelinNatural-2/OmbrelinSpeaker_fp16.mlpackage/model.pt", "speaker", 0);
  add("OmbrelinNatural-2/LICENSE-DarkStream.txt", "licence", 0);
  add("OmbrelinNatural-2/LICENSE-SpeechBrain-ECAPA.txt", "licence", 0);
  archive_write_close(zip);
  archive_write_free(zip);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qint64 size = argc > 1 ? std::atoll(argv[1]) : 337'397'185;
  QTemporaryDir home;
  setenv("XDG_DATA_HOME", qPrintable(home.filePath("data")), 1);
  setenv("XDG_CACHE_HOME", qPrintable(home.filePath("cache")), 1);

  const QString archive = home.filePath("archive.bin");
  {
    QFile file(archive);
    file.open(QIODevice::WriteOnly);
    std::mt19937_64 random(7);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= piece.size()) {
      for (qsizetype i = 0; i + 8 <= piece.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(piece.data() + i, &value, 8);
      }
      file.write(piece.constData(), std::min<qint64>(left, piece.size()));
    }
  }

  QElapsedTimer clock;
  clock.start();
  const QString digest = ModelDownload::sha256(archive);
  const double hashSeconds = clock.elapsed() / 1000.0;
  std::printf("sha256: %.0f MB/s (%lld bytes in %.2f s)\n", size / hashSeconds / 1e6, static_cast<long long>(size),
              hashSeconds);

  FileServer server(archive);
  setenv("OMBRELIN_MODEL_URL", qPrintable(QStringLiteral("http://127.0.0.1:%1/OmbrelinNatural-2.zip").arg(server.port())), 1);

  // Peak from here on: the resting size is what the process holds now.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long restKiB = statusKiB("VmRSS:");
  ModelDownload download({size, digest});
  double downloadSeconds = 0;
  long downloadPeakKiB = 0;
  download.onPhaseChange = [&] {
    if (download.state().kind() != ModelDownload::State::Case::installing) return;
    downloadSeconds = clock.elapsed() / 1000.0;
    downloadPeakKiB = statusKiB("VmHWM:");
  };
  clock.restart();
  download.start();
  while (download.state().kind() == ModelDownload::State::Case::downloading ||
         download.state().kind() == ModelDownload::State::Case::installing)
    app.processEvents(QEventLoop::WaitForMoreEvents, 50);
  const double totalSeconds = clock.elapsed() / 1000.0;
  const long peakKiB = statusKiB("VmHWM:");

  std::printf("download: %.0f MB/s (%.2f s)\n", size / downloadSeconds / 1e6, downloadSeconds);
  std::printf("verify and unpack attempt: %.2f s; ended: %s\n", totalSeconds - downloadSeconds,
              qPrintable(download.state().message()));
  std::printf("peak memory: %.1f MiB above a resting %.1f MiB (%.1f MiB while downloading)\n",
              (peakKiB - restKiB) / 1024.0, restKiB / 1024.0, (downloadPeakKiB - restKiB) / 1024.0);

  const QString zip = home.filePath("natural.zip");
  writeZip(zip, std::min<qint64>(size, 300'000'000));
  QFile zipFile(zip);
  zipFile.open(QIODevice::ReadOnly);
  QCryptographicHash zipHash(QCryptographicHash::Sha256);
  zipHash.addData(&zipFile);
  const ModelDownload::Expected zipExpected{zipFile.size(), QString::fromLatin1(zipHash.result().toHex())};
  QElapsedTimer sinceCheck;
  qint64 longestGapNs = 0;
  qint64 lastGapNs = 0;
  long checks = 0;
  sinceCheck.start();
  clock.restart();
  try {
    ModelDownload::install(zip, zipExpected, ModelDownload::Limits::standard(), [&] {
      // The gap before the final check is kept apart: it is the sync of the
      // items to disk, which no check can break into.
      longestGapNs = std::max(longestGapNs, lastGapNs);
      lastGapNs = sinceCheck.nsecsElapsed();
      sinceCheck.restart();
      ++checks;
      return false;
    });
  } catch (const std::exception& error) {
    std::printf("install failed: %s\n", error.what());
  }
  std::printf("install of a %lld-byte ZIP: %.2f s, %ld cancellation checks; longest gap while hashing, unpacking "
              "and moving %.1f ms; before the marker (cache clean-up, sync to disk) %.1f ms\n",
              static_cast<long long>(zipFile.size()), clock.elapsed() / 1000.0, checks, longestGapNs / 1e6,
              lastGapNs / 1e6);
  return 0;
}
