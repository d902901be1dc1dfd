#pragma once
// A loopback HTTP server for the download's tests: serves one archive with a
// strong ETag and honours Range and If-Range as a release server does; a
// test's handler may answer otherwise (other status, a body cut short, a
// connection held open). Every request is recorded. Plus the helpers that
// the download tests share: a temporary home, the build's archive, a ZIP
// writer for hand-made archives and a loop that waits.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ModelDownload.h"

class ModelServer : public QObject {
 public:
  struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
  };
  struct Response {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qint64 sendBytes = -1;  // of the body; -1: all of it
    bool hold = false;      // leave the connection open after sending
  };

  explicit ModelServer(QByteArray archive) : archive(std::move(archive)) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        sockets_.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
      }
    });
  }
  ~ModelServer() override {
    for (const QPointer<QTcpSocket>& socket : sockets_)
      if (socket) socket->abort();
  }

  QUrl url(const QString& path = QStringLiteral("/releases/download/model-2/OmbrelinNatural-2.zip")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }

  // The release server's answer: the rest from a Range whose If-Range still
  // names this archive, else all of it.
  Response serve(const Request& request) const {
    Response response;
    response.body = archive;
    if (!etag.isEmpty()) response.headers.append({"ETag", etag});
    const QByteArray range = request.headers.value("range");
    const QByteArray ifRange = request.headers.value("if-range");
    if (range.startsWith("bytes=") && range.endsWith('-') && (ifRange.isEmpty() || ifRange == etag)) {
      const qint64 from = range.mid(6, range.size() - 7).toLongLong();
      if (from >= archive.size()) return {416, {}, {}, -1, false};
      response.status = 206;
      response.body = archive.mid(from);
      response.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                    QByteArray::number(archive.size() - 1) + '/' +
                                                    QByteArray::number(archive.size())});
    }
    return response;
  }

  QByteArray archive;
  QByteArray etag = "\"model-2\"";
  std::function<Response(const Request&)> handler;
  QList<Request> requests;

 private:
  void readRequest(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    requests.append(request);
    const Response response = handler ? handler(request) : serve(request);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Answer\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    socket->write(response.sendBytes < 0 ? response.body : response.body.left(response.sendBytes));
    if (!response.hold) socket->disconnectFromHost();
  }

  QTcpServer server_;
  QList<QPointer<QTcpSocket>> sockets_;
  QMap<QTcpSocket*, QByteArray> buffers_;
};

namespace ModelTest {

// One Qt application per test executable.
class Application : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "ombrelin-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The archive the build packed from the generated models.
inline QByteArray builtArchive() { return readFile(QStringLiteral(OMBRELIN_MODEL_ARCHIVE)); }

inline ModelDownload::Expected expectedFor(const QByteArray& bytes) {
  return {bytes.size(), QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())};
}


// One entry of a hand-made ZIP: its name as stored, its Unix mode (type
// bits included) and its bytes (a link's target for a symbolic link);
// `zeros` adds that many zero bytes instead.
struct ZipEntry {
  QString name;
  int mode = 0100644;
  QByteArray data;
  qint64 zeros = 0;
};

// Written by Python's zipfile, which stores names and modes as given, so an
// archive may hold what no honest packer would write.
inline void writeZip(const QString& path, const std::vector<ZipEntry>& entries) {
  QJsonArray list;
  for (const ZipEntry& entry : entries)
    list.append(QJsonObject{{"name", entry.name},
                            {"mode", entry.mode},
                            {"data", QString::fromLatin1(entry.data.toBase64())},
                            {"zeros", double(entry.zeros)}});
  const char* script = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for e in json.load(sys.stdin):
        info = zipfile.ZipInfo(e["name"], (1980, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = e["mode"] << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        data = base64.b64decode(e["data"]) + bytes(int(e["zeros"]))
        z.writestr(info, data)
)";
  QProcess python;
  python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
  ASSERT_TRUE(python.waitForStarted());
  python.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
  python.closeWriteChannel();
  ASSERT_TRUE(python.waitForFinished(120'000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
}

// The four items, with stand-in contents, under the archive's top folder.
inline std::vector<ZipEntry> fourItems() {
  return {{"OmbrelinNatural-2/", 040755, {}},
          {"OmbrelinNatural-2/OmbrelinVC_40ms_fp32.mlpackage/", 040755, {}},
          {"OmbrelinNatural-2/OmbrelinVC_40ms_fp32.mlpackage/model.pt", 0100644, "voice"},
          {"OmbrelinNatural-2/OmbrelinSpeaker_fp16.mlpackage/", 040755, {}},
          {"OmbrelinNatural-2/OmbrelinSpeaker_fp16.mlpackage/model.pt", 0100644, "speaker"},
          {"OmbrelinNatural-2/LICENSE-DarkStream.txt", 0100644, "licence"},
          {"OmbrelinNatural-2/LICENSE-SpeechBrain-ECAPA.txt", 0100644, "licence"}};
}

}  // namespace ModelTest
