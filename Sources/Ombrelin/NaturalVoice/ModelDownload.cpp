#include "ModelDownload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "StagedFolder.h"
#include "WorkQueue.h"
#include "NaturalModel.h"
#include "NeuralError.h"

namespace fs = std::filesystem;

namespace {

const QString kMismatch = QStringLiteral(
    "The downloaded file doesn’t match the natural voice Ombrelin expects, so it wasn’t installed. Try again.");
const QString kNotHttps = QStringLiteral("The download address isn’t secure (HTTPS), so nothing was downloaded.");
const QString kPartialPrefix = QStringLiteral(".download-");
const QString kStagingPrefix = QStringLiteral(".staging-");

QString httpSentence(int status) {
  if (status == 404) return QStringLiteral("The natural voice isn’t available for download yet.");
  return QStringLiteral("The download failed (HTTP %1). Try again.").arg(status);
}

QString stoppedSentence(const QString& description) {
  return QStringLiteral("The download stopped: ") + description +
         QStringLiteral(" Try again to continue where it left off.");
}

[[noreturn]] void refuse(int number) {
  throw NeuralError(QStringLiteral("Couldn’t unpack the natural voice (archive %1).").arg(number).toStdString());
}

[[noreturn]] void throwError(const std::error_code& error) { throw NeuralError(error.message()); }

void checkAbort(const ModelDownload::Abort& abort) {
  if (abort && abort()) throw NeuralError("The installation was cancelled.");
}

// Plain HTTP is for a server on this machine only (the tests', the run
// script's); anything that leaves it must be HTTPS.
bool allowedAddress(const QUrl& url) {
  if (url.scheme() == QLatin1String("https")) return !url.host().isEmpty();
  if (url.scheme() != QLatin1String("http")) return false;
  const QString host = url.host();
  return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// Partial files that a running download still writes, so that a purge of
// leftovers never takes one.
QMutex& liveLock() {
  static QMutex lock;
  return lock;
}
QSet<QString>& livePartials() {
  static QSet<QString> paths;
  return paths;
}
void markLive(const QString& path, bool live) {
  QMutexLocker guard(&liveLock());
  if (live)
    livePartials().insert(path);
  else
    livePartials().remove(path);
}

// One install or removal at a time, in the order asked. Never destroyed: the
// application does not wait for an install when it quits.
WorkQueue& installQueue() {
  static WorkQueue* const queue = new WorkQueue(1);
  return *queue;
}

// A crash can leave downloaded archives of hundreds of MB behind, and staging
// folders of the form earlier versions used (StagedFolder sweeps its own);
// none is in use while the install queue runs this.
void purgeLeftovers(const QString& models, const QString& keep) {
  const QDir folder(models);
  const QFileInfoList entries = folder.entryInfoList(
      {kStagingPrefix + QLatin1Char('*'), kPartialPrefix + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  QMutexLocker guard(&liveLock());
  for (const QFileInfo& entry : entries) {
    const QString path = entry.absoluteFilePath();
    if (path == keep || livePartials().contains(path)) continue;
    std::error_code ignored;
    fs::remove_all(path.toStdString(), ignored);
  }
}

// An entry's name as the archive gives it, checked before it is placed under
// the staging folder: a leading "/" or any ".." component is refused here, as
// libarchive's own checks would refuse it for a path relative to the folder.
bool safeEntryName(const QString& name) {
  if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) return false;
  for (const QString& part : name.split(QRegularExpression(QStringLiteral("[/\\\\]"))))
    if (part == QLatin1String("..")) return false;
  return true;
}

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};
struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

int errorNumber(archive* handle) {
  const int number = archive_errno(handle);
  return number > 0 ? number : EINVAL;
}

// Regular files and folders only; no links, devices or set-id bits; at most
// limits.entries entries and limits.bytes bytes. Nothing lands outside
// `staging`.
void unpack(const QString& path, const QString& staging, const ModelDownload::Limits& limits,
            const ModelDownload::Abort& abort) {
  ArchiveReader reader;
  archive_read_support_format_zip(reader.handle);
  if (archive_read_open_filename(reader.handle, QFile::encodeName(path).constData(), 1 << 16) != ARCHIVE_OK)
    refuse(errorNumber(reader.handle));
  DiskWriter writer;
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                    ARCHIVE_EXTRACT_NO_OVERWRITE);
  const QByteArray root = QFile::encodeName(staging) + '/';
  qint64 entries = 0;
  qint64 bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.handle, &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) refuse(errorNumber(reader.handle));
    checkAbort(abort);
    if (++entries > limits.entries) refuse(EFBIG);
    const char* rawName = archive_entry_pathname(entry);
    const QString name = rawName ? QString::fromUtf8(rawName) : QString();
    const mode_t type = archive_entry_filetype(entry);
    if (!safeEntryName(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry) || (archive_entry_mode(entry) & (S_ISUID | S_ISGID | S_ISVTX)))
      refuse(EINVAL);
    if (archive_entry_size_is_set(entry) && (bytes += archive_entry_size(entry)) > limits.bytes) refuse(EFBIG);
    archive_entry_set_pathname(entry, (root + rawName).constData());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(writer.handle, entry) != ARCHIVE_OK) refuse(errorNumber(writer.handle));
    qint64 written = 0;
    for (;;) {
      // An entry may be hundreds of MB: a removal that waits for this
      // install is answered within one block.
      checkAbort(abort);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int data = archive_read_data_block(reader.handle, &block, &size, &offset);
      if (data == ARCHIVE_EOF) break;
      if (data != ARCHIVE_OK) refuse(errorNumber(reader.handle));
      // Sizes an entry does not declare still count.
      written = std::max(written, qint64(offset) + qint64(size));
      if (bytes - (archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0) + written > limits.bytes)
        refuse(EFBIG);
      if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK) refuse(errorNumber(writer.handle));
    }
    if (!archive_entry_size_is_set(entry)) bytes += written;
    if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK) refuse(errorNumber(writer.handle));
  }
  if (archive_write_close(writer.handle) != ARCHIVE_OK) refuse(errorNumber(writer.handle));
}

// The items reach the disk before the marker says they are there.
void syncFolder(const QString& folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

// ------------------------------------------------------------------- state

int ModelDownload::State::phase() const {
  switch (kind_) {
    case Case::downloading: return 1;
    case Case::failed: return 3;
    case Case::idle: return 0;
    case Case::installing: return 2;
  }
  return 0;
}

ModelDownload::Expected ModelDownload::Expected::builtIn() {
  return {OMBRELIN_MODEL_ARCHIVE_SIZE, QStringLiteral(OMBRELIN_MODEL_ARCHIVE_SHA256)};
}

ModelDownload::ModelDownload(QObject* parent) : ModelDownload(Expected::builtIn(), parent) {}

ModelDownload::ModelDownload(Expected expected, QObject* parent, int idleTimeoutMs)
    : QObject(parent), expected_(std::move(expected)), idleTimeoutMs_(idleTimeoutMs),
      network_(new QNetworkAccessManager(this)) {}

ModelDownload::~ModelDownload() {
  dropReply();
  dropPartial();
}

void ModelDownload::setState(const State& state) {
  const int oldPhase = state_.phase();
  state_ = state;
  emit stateChanged();
  if (oldPhase != state_.phase() && onPhaseChange) onPhaseChange();
}

// ---------------------------------------------------------------- transfer

void ModelDownload::start() {
  if (state_.kind() == State::Case::downloading || state_.kind() == State::Case::installing) return;
  setState(State::downloading(0));
  restarted_ = false;
  request(partial_.has_value());
}

void ModelDownload::request(bool resume) {
  const QUrl url = NaturalModel::url();
  if (!allowedAddress(url)) {
    dropPartial();
    setState(State::failed(kNotHttps));
    return;
  }
  const QString models = NaturalModel::modelsFolder();
  std::error_code error;
  fs::create_directories(models.toStdString(), error);
  if (error) {
    dropPartial();
    setState(State::failed(QString::fromStdString(error.message())));
    return;
  }

  QString path;
  if (resume && partial_ && QFileInfo(partial_->path).size() > 0) {
    path = partial_->path;
    file_ = std::make_unique<QFile>(path);
    if (!file_->open(QIODevice::ReadWrite)) resume = false;
  } else {
    resume = false;
  }
  if (resume) {
    offset_ = file_->size();
    file_->seek(offset_);
    ifRange_ = partial_->validator;
  } else {
    dropPartial();
    path = models + QLatin1Char('/') + kPartialPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces) +
           QStringLiteral(".zip");
    file_ = std::make_unique<QFile>(path);
    if (!file_->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
      const QString message = file_->errorString();
      file_.reset();
      setState(State::failed(message));
      return;
    }
    offset_ = 0;
    ifRange_.clear();
  }
  markLive(path, true);
  partial_.reset();  // used once
  redirects_ = 0;
  send(url);
}

void ModelDownload::send(const QUrl& url) {
  validator_.clear();
  bodyAccepted_ = false;
  headersRead_ = false;
  QNetworkRequest request(url);
  if (offset_ > 0) {
    request.setRawHeader("Range", "bytes=" + QByteArray::number(offset_) + '-');
    request.setRawHeader("If-Range", ifRange_);
  }
  // The time-out is an idle one: a slow but moving transfer goes on.
  request.setTransferTimeout(idleTimeoutMs_);
  // Redirects are followed here, not by Qt: every target is checked, a loop
  // is named as one, and a 3xx that leads nowhere gives its own status.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // The archive is compressed already, and a decoded body would not be the
  // bytes the digest covers.
  request.setRawHeader("Accept-Encoding", "identity");
  reply_ = network_->get(request);
  // The socket waits while this much is unread, so memory stays bounded
  // whatever the network's speed.
  reply_->setReadBufferSize(kReadBufferBytes);
  QNetworkReply* reply = reply_;
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
    if (reply == reply_) readHeaders();
  });
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    if (reply == reply_) readBody();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (reply == reply_) replyFinished();
  });
}

void ModelDownload::readHeaders() {
  if (headersRead_) return;
  const QVariant statusValue = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusValue.isValid()) return;
  const int status = statusValue.toInt();
  if (status >= 300 && status < 400) return;  // a redirect: settled when it ends
  headersRead_ = true;
  const QByteArray etag = reply_->rawHeader("ETag");
  // A weak tag may not stand in If-Range.
  validator_ = !etag.isEmpty() && !etag.startsWith("W/") ? etag : reply_->rawHeader("Last-Modified");

  if (status == 206) {
    const QByteArray range = reply_->rawHeader("Content-Range");
    if (!range.startsWith("bytes " + QByteArray::number(offset_) + '-')) {
      startOver(status);
      return;
    }
  } else if (status == 416 && offset_ > 0) {
    startOver(status);
    return;
  } else if (status >= 200 && status < 300) {
    // The whole file, not the rest of it: begin again from the first byte.
    if (offset_ > 0) {
      file_->resize(0);
      file_->seek(0);
      offset_ = 0;
    }
  } else {
    return;  // an error page is never kept as the archive
  }
  bodyAccepted_ = true;
}

void ModelDownload::startOver(int status) {
  if (restarted_) {
    fail(httpSentence(status));
    return;
  }
  restarted_ = true;
  dropReply();
  dropPartial();
  request(false);
}

void ModelDownload::readBody() {
  readHeaders();
  if (!reply_ || !reply_->isOpen()) return;
  const QByteArray data = reply_->readAll();
  if (!bodyAccepted_ || data.isEmpty()) return;
  const qint64 total = file_->pos() + data.size();
  if (total > expected_.size) {
    fail(kMismatch);
    return;
  }
  if (file_->write(data) != data.size()) {
    fail(file_->errorString());
    return;
  }
  const qint64 shown = state_.kind() == State::Case::downloading ? state_.received() : -1;
  if (shown < 0 || (total >> 20) != (shown >> 20)) setState(State::downloading(total));
}

void ModelDownload::replyFinished() {
  readBody();
  if (!reply_) return;  // the body already ended it
  const QVariant statusValue = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusValue.isValid() ? statusValue.toInt() : 0;
  const QNetworkReply::NetworkError error = reply_->error();
  if (!bodyAccepted_ && status >= 300 && status < 400) {
    redirect(status);
    return;
  }
  if (bodyAccepted_ && error == QNetworkReply::NoError) {
    finished();
    return;
  }
  if (headersRead_ && !bodyAccepted_) {
    fail(httpSentence(status));
    return;
  }
  // The transfer broke off. With a validator the next start asks for the
  // rest; without one it could not tell whether the rest still belongs.
  const QString description = error == QNetworkReply::OperationCanceledError
                                  ? QStringLiteral("The server stopped sending data.")
                                  : reply_->errorString() + QLatin1Char('.');
  const bool keep = bodyAccepted_ && !validator_.isEmpty() && file_ && file_->size() > 0;
  const QString path = file_ ? file_->fileName() : QString();
  const QByteArray validator = validator_;
  dropReply();
  if (keep) {
    file_->flush();
    file_.reset();
    partial_ = Partial{path, validator};
  } else {
    dropPartial();
  }
  setState(State::failed(stoppedSentence(description)));
}

void ModelDownload::redirect(int status) {
  const QByteArray location = reply_->rawHeader("Location");
  const bool follows = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  const QUrl target = reply_->url().resolved(QUrl(QString::fromUtf8(location)));
  if (!follows || location.isEmpty() || !target.isValid()) {
    fail(httpSentence(status));
    return;
  }
  if (!allowedAddress(target)) {
    fail(kNotHttps);
    return;
  }
  if (++redirects_ > kMaxRedirects) {
    fail(stoppedSentence(QStringLiteral("The server redirected too many times.")));
    return;
  }
  dropReply();
  send(target);
}

// Ends the running attempt with a failure: no partial file is kept.
void ModelDownload::fail(const QString& message) {
  dropReply();
  dropPartial();
  setState(State::failed(message));
}

void ModelDownload::finished() {
  dropReply();
  const QString archive = file_->fileName();
  file_->close();
  file_.reset();
  partial_.reset();  // resume data never survives an install attempt
  // Set before the phase change, whose observer may already remove.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  installAbort_ = abort;
  setState(State::installing());
  const Expected expected = expected_;
  installQueue().start(
      this,
      [abort, archive, expected] {
        std::optional<QString> failure;
        try {
          install(archive, expected, Limits::standard(), [abort] { return abort->load(); });
        } catch (const std::exception& error) {
          failure = QString::fromUtf8(error.what());
        }
        QFile::remove(archive);
        markLive(archive, false);
        return failure;
      },
      // A removal meanwhile has the last word.
      [this, abort](std::optional<QString> failure) {
        if (installAbort_ == abort) installAbort_.reset();
        if (failure) {
          setState(State::failed(*failure));
          return;
        }
        setState(State::idle());
        if (onInstalled) onInstalled();
      },
      abort);
}

void ModelDownload::dropReply() {
  if (!reply_) return;
  QNetworkReply* reply = reply_;
  reply_ = nullptr;
  reply->disconnect(this);
  // Deleting the reply ends its transfer; an abort here could run inside
  // the reply's own signal.
  reply->deleteLater();
}

void ModelDownload::dropPartial() {
  QString path;
  if (file_) {
    path = file_->fileName();
    file_->close();
    file_.reset();
  } else if (partial_) {
    path = partial_->path;
  }
  partial_.reset();
  if (path.isEmpty()) return;
  QFile::remove(path);
  markLive(path, false);
}

void ModelDownload::cancel() {
  dropReply();
  dropPartial();
  setState(State::idle());
}

void ModelDownload::removeInstalled() {
  cancel();
  if (installAbort_) installAbort_->store(true);
  installAbort_.reset();
  // Queued behind any install, so the install never outlives the removal.
  installQueue().wait();
  NaturalModel::remove();
}

// ----------------------------------------------------------------- install

QString ModelDownload::sha256(const QString& path, const Abort& abort) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw NeuralError(file.errorString().toStdString());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray buffer(kHashReadBytes, Qt::Uninitialized);
  for (;;) {
    checkAbort(abort);
    const qint64 count = file.read(buffer.data(), buffer.size());
    if (count < 0) throw NeuralError(file.errorString().toStdString());
    if (count == 0) break;
    hash.addData(QByteArrayView(buffer.constData(), count));
  }
  return QString::fromLatin1(hash.result().toHex());
}

void ModelDownload::install(const QString& archive, const Expected& expected, const Limits& limits,
                            const Abort& abort) {
  checkAbort(abort);
  std::error_code error;
  const auto size = fs::file_size(archive.toStdString(), error);
  if (error) throwError(error);
  if (qint64(size) != expected.size) throw NeuralError(kMismatch.toStdString());
  if (sha256(archive, abort) != expected.sha256) throw NeuralError(kMismatch.toStdString());

  const QString models = NaturalModel::modelsFolder();
  fs::create_directories(models.toStdString(), error);
  if (error) throwError(error);
  purgeLeftovers(models, QFileInfo(archive).absoluteFilePath());

  // Resolved, so that libarchive's link checks meet no link in the folder's
  // own path. The items are moved out one by one below; the staged folder
  // goes with whatever is left in it.
  const QString folder = QFileInfo(models).canonicalFilePath();
  std::optional<StagedFolder> staged;
  try {
    staged.emplace(folder + QStringLiteral("/unpacked"));
  } catch (const StagedFolder::Error& failure) {
    throwError(failure.code());
  }
  const QString staging = staged->path();

  unpack(archive, staging, limits, abort);
  const QString source =
      staging + QStringLiteral("/OmbrelinNatural-%1").arg(NaturalModel::kCurrentVersion);

  // Every item is there before anything installed is touched, so an archive
  // that lacks one leaves the earlier voice as it was.
  for (const QString& item : NaturalModel::items) {
    const fs::path from = (source + QLatin1Char('/') + item).toStdString();
    if (!fs::exists(fs::symlink_status(from, error)))
      throw NeuralError(QStringLiteral("The natural voice download is missing %1.").arg(item).toStdString());
  }

  // From here until the marker is written the store reads as not installed.
  checkAbort(abort);
  QFile::remove(NaturalModel::marker());
  for (const QString& item : NaturalModel::items) {
    checkAbort(abort);
    const fs::path from = (source + QLatin1Char('/') + item).toStdString();
    const fs::path to = (folder + QLatin1Char('/') + item).toStdString();
    fs::remove_all(to, error);
    fs::rename(from, to, error);
    if (error) throwError(error);
  }

  // The new voice-conversion model is compiled afresh; compiled copies of the
  // speaker model stay.
  const QDir cache(NaturalModel::cacheFolder());
  for (const QFileInfo& entry :
       cache.entryInfoList({QStringLiteral("OmbrelinVC_40ms_fp32*")}, QDir::AllEntries | QDir::Hidden | QDir::System)) {
    std::error_code ignored;
    fs::remove_all(entry.absoluteFilePath().toStdString(), ignored);
  }

  syncFolder(folder);
  checkAbort(abort);
  QSaveFile marker(NaturalModel::marker());
  if (!marker.open(QIODevice::WriteOnly) || marker.write(QByteArray::number(NaturalModel::kCurrentVersion) + '\n') < 0 ||
      !marker.commit())
    throw NeuralError(marker.errorString().toStdString());
}
